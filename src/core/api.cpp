#include "api.h"

#include "app_config.h"
#include "app_constants.h"
#include "storage.h"

#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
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
    QPointer<QNetworkAccessManager> external;
    QPointer<QNetworkAccessManager> own;
    std::optional<CaCache> ca;
};

ClientState& state() {
    static ClientState s;
    return s;
}

QNetworkAccessManager* manager() {
    ClientState& s = state();
    if (s.external) {
        return s.external;
    }
    if (!s.own) {
        // Parented to the application so it goes away with it, on the UI thread. It is
        // removed when the event loop ends rather than in the application's destructor: its
        // cached TLS connections close through Qt's TLS backend, which needs the application
        // object still alive.
        QCoreApplication* app = QCoreApplication::instance();
        s.own = new QNetworkAccessManager(app);
        QObject::connect(app, &QCoreApplication::aboutToQuit, s.own, &QObject::deleteLater);
    }
    return s.own;
}

// The TLS settings for a request, or nullopt for Qt's defaults (system roots, loaded on
// demand). A configured CA file needs an explicit list: setting any CA list switches off
// the on-demand loading of the system roots, so those are listed too.
std::optional<QSslConfiguration> tlsConfiguration() {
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
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setCaCertificates(s.ca->certificates);
    return config;
}

protocol::Bytes transportKey() {
    return protocol::decodeTransportKey(AppConfig::current().transportKey.toStdString());
}

// Qt's HTTP layer normalises the request path: it merges empty segments and resolves "."
// and ".." (also when escaped as %2E), so such a segment would address another resource.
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

APIResponse readAnswer(int status, const QByteArray& contentType, const QByteArray& body) {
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
        return {status, std::move(opened)};
    } catch (const protocol::EnvelopeError&) {
        return APIResponse::cannotConnect();
    } catch (const Json::exception&) {
        return APIResponse::cannotConnect();
    }
}

// Errors that Qt derives from an HTTP status (4xx, 5xx): the answer itself is complete
// and its status stands. Anything else means the exchange broke off. Qt reports 400 (and 418)
// as ProtocolInvalidOperationError, outside the content range.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int value = static_cast<int>(error);
    return error == QNetworkReply::NoError || error == QNetworkReply::ProtocolInvalidOperationError ||
           (value >= 201 && value <= 299) || (value >= 401 && value <= 499);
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

// Watches one reply: the connect limit, and turning the finished reply into a response.
// Lives as the reply's child, so a reply torn down early (manager deleted) still completes.
class PendingCall : public QObject {
public:
    PendingCall(QNetworkReply* reply, Promise promise, std::chrono::milliseconds connectLimit)
        : QObject(reply), m_reply(reply), m_promise(std::move(promise)) {
        m_connectTimer.setSingleShot(true);
        m_connectTimer.setInterval(connectLimit);
        connect(&m_connectTimer, &QTimer::timeout, this, [this] { m_reply->abort(); });
        connect(reply, &QNetworkReply::requestSent, this, &PendingCall::connected);
        connect(reply, &QNetworkReply::encrypted, this, &PendingCall::connected);
        connect(reply, &QNetworkReply::metaDataChanged, this, &PendingCall::connected);
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (sent > 0) {
                connected();
            }
        });
        connect(reply, &QNetworkReply::finished, this, &PendingCall::finished);
        m_connectTimer.start();
    }

    ~PendingCall() override {
        if (!m_done) {
            completeLater(m_promise, APIResponse::cannotConnect());
        }
    }

private:
    void connected() { m_connectTimer.stop(); }

    void finished() {
        m_connectTimer.stop();
        m_done = true;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        APIResponse response = APIResponse::cannotConnect();
        if (status.isValid() && isStatusError(m_reply->error())) {
            response = readAnswer(status.toInt(), m_reply->rawHeader("Content-Type"), m_reply->readAll());
        }
        completeLater(m_promise, std::move(response));
        m_reply->deleteLater();
    }

    QNetworkReply* m_reply;
    Promise m_promise;
    QTimer m_connectTimer;
    bool m_done = false;
};

} // namespace

QString APIResponse::toString() const {
    return QStringLiteral("[APIResponse] Code: ") + QString::number(code) + QStringLiteral(" | Data: ") +
           toQString(data.dump()) + QLatin1Char('}');
}

APIResponse APIResponse::cannotConnect() {
    return {503, Json{{"message", "Can't connect to API"}}};
}

QFuture<APIResponse> API::get(const QString& path) {
    return send("GET", path, nullptr, true);
}

QFuture<APIResponse> API::post(const QString& path, const Json& body, bool addAuthToken) {
    return send("POST", path, &body, addAuthToken);
}

QFuture<APIResponse> API::put(const QString& path, const Json& body) {
    return send("PUT", path, &body, true);
}

QFuture<APIResponse> API::patch(const QString& path, const Json& body) {
    return send("PATCH", path, &body, true);
}

QFuture<APIResponse> API::del(const QString& path) {
    return send("DELETE", path, nullptr, true);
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

void API::setLimits(Limits limits) {
    state().limits = limits;
}

API::Limits API::limits() {
    return state().limits;
}

void API::setNetworkAccessManager(QNetworkAccessManager* manager) {
    state().external = manager;
}

void API::reset() {
    ClientState& s = state();
    delete s.own.data();
    s = ClientState{};
}

QFuture<APIResponse> API::send(const QByteArray& method, const QString& path, const Json* body,
                               bool withAuth) {
    Promise promise = startedPromise();
    QFuture<APIResponse> future = promise->future();

    // Values are read now: a later change of locale, device hash or token does not touch this call.
    QList<std::pair<QByteArray, QByteArray>> headers{
        {"X-User-Locale", AppConstants::selectedLocale.toText().toUtf8()},
        {"X-Device-ID-HASH", Storage::deviceHash.toUtf8()},
    };
    // Without a token there is nothing to present; "Bearer " with no credentials is malformed.
    if (withAuth && Storage::sessionToken && !Storage::sessionToken->isEmpty()) {
        headers.emplace_back("Authorization", "Bearer " + Storage::sessionToken->toUtf8());
    }

    QByteArray payload;
    if (body) {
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

    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    const Limits limits = state().limits;
    request.setTransferTimeout(static_cast<int>(limits.noProgress.count()));
    if (const auto tls = tlsConfiguration()) {
        request.setSslConfiguration(*tls);
    }

    QNetworkReply* reply = body ? manager()->sendCustomRequest(request, method, payload)
                                : manager()->sendCustomRequest(request, method);
    new PendingCall(reply, std::move(promise), limits.connect);
    return future;
}

} // namespace tessaly
