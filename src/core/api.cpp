#include "api.h"

#include "app_config.h"
#include "app_constants.h"
#include "http_exchange.h"
#include "secret_wipe.h"
#include "storage.h"

#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>

Q_LOGGING_CATEGORY(lcApi, "tessaly.api")

namespace tessaly {

namespace {

constexpr auto formContentType = "application/x-www-form-urlencoded; charset=utf-8";

struct CaCache {
    QString path;
    QList<QSslCertificate> certificates; // system roots plus the configured file
};

struct ClientState {
    API::Limits limits;
    // Parent of the calls on the way; removing it ends each of them with cannotConnect().
    QPointer<QObject> calls;
    std::optional<CaCache> ca;
};

ClientState& state() {
    static ClientState s;
    return s;
}

QObject* callOwner() {
    ClientState& s = state();
    if (!s.calls) {
        // Removed when the event loop ends rather than in the application's destructor: the
        // calls' sockets are watched by the application's event dispatcher.
        QCoreApplication* app = QCoreApplication::instance();
        s.calls = new QObject(app);
        QObject::connect(app, &QCoreApplication::aboutToQuit, s.calls, &QObject::deleteLater);
    }
    return s.calls;
}

protocol::Bytes transportKey() {
    return protocol::decodeTransportKey(AppConfig::current().transportKey.toStdString());
}

// Servers and proxies normalise request paths: they merge empty segments and resolve "." and
// ".." (also when escaped as %2E), so such a segment would address another resource.
bool isAddressable(const QString& path) {
    for (const QStringView segment : QStringView(path).split(u'/')) {
        const auto decoded = protocol::percentDecodeSegment(segment.toString().toStdString());
        if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") {
            return false;
        }
    }
    return true;
}

bool isHeaderSafe(const QByteArray& value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

// The charset parameter of a Content-Type value, or an empty array when there is none.
QByteArray charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype eq = parameter.indexOf('=');
        if (eq < 0 || parameter.left(eq).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

std::optional<QString> decodeBody(const QByteArray& contentType, const QByteArray& body) {
    const QByteArray charset = charsetOf(contentType);
    QStringDecoder decoder =
        charset.isEmpty() ? QStringDecoder(QStringConverter::Latin1) : QStringDecoder(charset.constData());
    if (!decoder.isValid()) {
        return std::nullopt;
    }
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

std::function<void(const Json&)>& wireObserver() {
    static std::function<void(const Json&)> observer;
    return observer;
}

using Promise = std::shared_ptr<QPromise<APIResponse>>;

// Completes from the event loop on the application's thread, never inside the call that
// started the request, so a caller may attach continuations after the call returns.
void completeLater(const Promise& promise, APIResponse response) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [promise, response = std::move(response)]() {
            promise->addResult(response);
            promise->finish();
        },
        Qt::QueuedConnection);
}

Promise startedPromise() {
    auto promise = std::make_shared<QPromise<APIResponse>>();
    promise->start();
    return promise;
}

} // namespace

QString APIResponse::toString() const {
    return QStringLiteral("[APIResponse] Code: ") + QString::number(code) + QStringLiteral(" | Data: ") +
           toQString(data.dump()) + QLatin1Char('}');
}

APIResponse& APIResponse::operator=(const APIResponse& other) {
    if (this != &other) {
        protocol::wipe(data);
        code = other.code;
        data = other.data;
    }
    return *this;
}

APIResponse& APIResponse::operator=(APIResponse&& other) noexcept {
    if (this != &other) {
        protocol::wipe(data);
        code = other.code;
        data = std::move(other.data);
    }
    return *this;
}

APIResponse::~APIResponse() {
    protocol::wipe(data);
}

APIResponse APIResponse::cannotConnect() {
    return {503, Json{{"message", "Can't connect to API"}}};
}

QFuture<APIResponse> API::get(const QString& path) {
    return send("GET", path, nullptr, true);
}

QFuture<APIResponse> API::post(const QString& path, Json body, bool addAuthToken) {
    return send("POST", path, &body, addAuthToken);
}

QFuture<APIResponse> API::put(const QString& path, Json body) {
    return send("PUT", path, &body, true);
}

QFuture<APIResponse> API::patch(const QString& path, Json body) {
    return send("PATCH", path, &body, true);
}

QFuture<APIResponse> API::del(const QString& path) {
    return send("DELETE", path, nullptr, true);
}

APIResponse API::readAnswer(int status, const QByteArray& contentType, const QByteArray& body) {
    const std::optional<QString> text = decodeBody(contentType, body);
    if (!text) {
        return APIResponse::cannotConnect();
    }
    Json parsed;
    try {
        parsed = Json::parse(text->toStdString());
    } catch (const Json::exception&) {
        return APIResponse::cannotConnect();
    }
    if (!parsed.is_object()) {
        return {status, std::move(parsed)};
    }
    const Json* envelope = &parsed;
    if (const auto it = parsed.find("encrypted"); it != parsed.end()) {
        if (!it->is_object()) {
            return APIResponse::cannotConnect();
        }
        envelope = &*it;
    }
    try {
        Json opened = API::decrypt(*envelope);
        if (!opened.is_object()) {
            return APIResponse::cannotConnect();
        }
        if (wireObserver()) {
            wireObserver()(opened);
        }
        return {status, std::move(opened)};
    } catch (const protocol::EnvelopeError&) {
        return APIResponse::cannotConnect();
    } catch (const Json::exception&) {
        return APIResponse::cannotConnect();
    }
}

Json API::encrypt(const Json& object) {
    return protocol::sealSentForm(transportKey(), object, _randomBytes());
}

Json API::decrypt(const Json& envelope) {
    return protocol::openReceivedForm(transportKey(), envelope);
}

protocol::Bytes API::_randomBytes() {
    return protocol::randomBytes(protocol::envelopeIvSize);
}

// A configured CA file is trusted besides the system's roots, not instead of them: a list given
// to a connection replaces the system's, so those are listed too.
std::optional<QSslConfiguration> API::tlsConfiguration() {
    const QString path = AppConfig::current().caCertificates;
    if (path.isEmpty()) {
        return std::nullopt;
    }
    ClientState& s = state();
    if (!s.ca || s.ca->path != path) {
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty()) {
            qCWarning(lcApi) << "no certificate could be read from the caCertificates file" << path;
        }
        s.ca = CaCache{path, QSslConfiguration::systemCaCertificates() + extra};
    }
    QSslConfiguration config;
    config.setCaCertificates(s.ca->certificates);
    return config;
}

void API::setLimits(Limits limits) {
    state().limits = limits;
}

API::Limits API::limits() {
    return state().limits;
}

void API::setWireObserver(std::function<void(const Json& payload)> observer) {
    wireObserver() = std::move(observer);
}

void API::reset() {
    ClientState& s = state();
    delete s.calls.data();
    s = ClientState{};
}

QFuture<APIResponse> API::send(const QByteArray& method, const QString& path, Json* body, bool withAuth) {
    // The body in clear goes as soon as it is sealed, on every way out of here.
    Json unused;
    const WipeOnExit wipeBody(body ? *body : unused);
    Promise promise = startedPromise();
    QFuture<APIResponse> future = promise->future();

    // Values are read now: a later change of locale, device hash or token does not touch this call.
    QList<std::pair<QByteArray, QByteArray>> headers{
        {"X-User-Locale", AppConstants::selectedLocale.toText().toUtf8()},
        {"X-Device-ID-HASH", Storage::deviceHash.toUtf8()},
    };
    // Without a token there is nothing to present; "Bearer " with no credentials is malformed.
    if (withAuth && Storage::sessionToken && !Storage::sessionToken->isEmpty()) {
        headers.emplace_back("Authorization", bearerValue(*Storage::sessionToken));
    }

    QByteArray payload;
    if (body) {
        if (wireObserver()) {
            wireObserver()(*body);
        }
        Json envelope;
        try {
            envelope = encrypt(*body);
        } catch (const protocol::EnvelopeError&) {
            // A broken installation setting: nothing is sent, and the caller gets the same
            // result as for an unreachable service rather than a future that never delivers one.
            qCWarning(lcApi) << "request not sent: the transportKey setting is not a 32-byte key";
            completeLater(promise, APIResponse::cannotConnect());
            return future;
        }
        const std::string form = protocol::formEncode({
            {"ciphertext", envelope.at("ciphertext").get<std::string>()},
            {"iv", envelope.at("iv").get<std::string>()},
            {"tag", envelope.at("tag").get<std::string>()},
        });
        payload = QByteArray(form.data(), static_cast<qsizetype>(form.size()));
        headers.emplace_back("Content-Type", formContentType);
    }
    headers.emplace_back("Connection", "close");

    for (const auto& header : headers) {
        if (!isHeaderSafe(header.second)) {
            completeLater(promise, APIResponse::cannotConnect());
            return future;
        }
    }

    // The path arrives percent-encoded (variable segments included); StrictMode keeps every
    // escape as it is, so "%2F" stays inside its segment.
    QUrl url(AppConfig::current().serviceBaseUrl, QUrl::StrictMode);
    if (!isAddressable(path)) {
        url.clear();
    } else if (url.isValid()) {
        url.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/') + path, QUrl::StrictMode);
    }
    if (!url.isValid() || url.host().isEmpty()) {
        completeLater(promise, APIResponse::cannotConnect());
        return future;
    }

    HttpExchange::Request request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    if (body) {
        request.body = std::move(payload);
    }
    request.tls = tlsConfiguration();
    const Limits limits = state().limits;
    request.connectLimit = limits.connect;
    request.noProgressLimit = limits.noProgress;
    HttpExchange::start(
        std::move(request),
        [promise = std::move(promise)](HttpAnswer answer) {
            APIResponse response = answer.complete
                                       ? readAnswer(answer.status, answer.contentType, answer.body)
                                       : APIResponse::cannotConnect();
            promise->addResult(response);
            promise->finish();
        },
        callOwner());
    return future;
}

} // namespace tessaly
