#pragma once

// Pieces the sign-in screen tests share: a delay that records the screens' waits, a peer that
// answers sealed like the service, and the reference service on loopback.

#include "http_peer.h"
#include "service_process.h"

#include <api.h>
#include <api_endpoints.h>
#include <app_config.h>
#include <deque>
#include <functional>
#include <key_value_store.h>
#include <map>
#include <memory>
#include <optional>
#include <protocol/envelope.h>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>
#include <QTimer>
#include <shell/view_delay.h>
#include <storage.h>
#include <vector>

namespace tessaly::test {

// Stands in for the screens' fixed waits: records every requested length, and runs each wait
// at once (through the event loop) or keeps it until the test releases it.
class RecordingDelay {
public:
    explicit RecordingDelay(bool immediate = true) : m_immediate(immediate) {
        ViewDelay::set([this](int ms, QObject* context, std::function<void()> then) {
            requested.push_back(ms);
            if (m_immediate) {
                QTimer::singleShot(0, context, std::move(then));
            } else {
                m_pending.push_back({QPointer<QObject>(context), std::move(then)});
            }
        });
    }
    ~RecordingDelay() { ViewDelay::reset(); }
    RecordingDelay(const RecordingDelay&) = delete;
    RecordingDelay& operator=(const RecordingDelay&) = delete;

    qsizetype pendingCount() const { return static_cast<qsizetype>(m_pending.size()); }

    // Ends the oldest kept wait; false when none is kept.
    bool releaseNext() {
        if (m_pending.empty()) {
            return false;
        }
        Pending next = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        if (next.context) {
            next.then();
        }
        return true;
    }

    QList<int> requested;

private:
    struct Pending {
        QPointer<QObject> context;
        std::function<void()> then;
    };
    bool m_immediate;
    std::vector<Pending> m_pending;
};

// Bytes 0..31.
inline const QString peerKeyText = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

inline protocol::Bytes peerKey() {
    return protocol::decodeTransportKey(peerKeyText.toStdString());
}

inline void useService(const QString& baseUrl, const QString& transportKey) {
    API::reset();
    AppConfig config;
    config.serviceBaseUrl = baseUrl;
    config.transportKey = transportKey;
    AppConfig::setCurrent(config);
}

// An in-test service that answers each path as scripted, sealed under the peer key.
class SealedPeer {
public:
    using Answer = std::function<testing::PeerAnswer(const testing::RecordedRequest&)>;

    bool start() {
        m_peer.setHandler([this](const testing::RecordedRequest& request) {
            const QByteArray path = request.target;
            const auto it = m_routes.find(path);
            if (it == m_routes.end()) {
                return sealed(404, Json{{"message", "not here"}});
            }
            return it->second(request);
        });
        if (!m_peer.start()) {
            return false;
        }
        useService(m_peer.baseUrl(), peerKeyText);
        return true;
    }

    void on(const QByteArray& path, Answer answer) { m_routes[path] = std::move(answer); }
    void on(const QByteArray& path, int status, const Json& body) {
        on(path, [status, body](const testing::RecordedRequest&) { return sealed(status, body); });
    }

    // One answer per request, in order; every request after the last one gets a 500.
    void onSequence(const QByteArray& path, std::vector<testing::PeerAnswer> answers) {
        auto queue = std::make_shared<std::deque<testing::PeerAnswer>>(answers.begin(), answers.end());
        on(path, [queue](const testing::RecordedRequest&) {
            if (queue->empty()) {
                return sealed(500, Json{{"message", "no more answers scripted"}});
            }
            testing::PeerAnswer next = queue->front();
            queue->pop_front();
            return next;
        });
    }

    static testing::PeerAnswer sealed(int status, const Json& body) {
        return testing::PeerAnswer::json(status, protocol::sealReceivedForm(peerKey(), body));
    }

    // The object a request carried, opened as the service would; nullopt when it carries none.
    static std::optional<Json> openBody(const testing::RecordedRequest& request) {
        const auto fields = protocol::formDecode(request.body.toStdString());
        if (!fields || fields->size() != 3) {
            return std::nullopt;
        }
        Json envelope = Json::object();
        for (const auto& [name, value] : *fields) {
            envelope[name] = value;
        }
        try {
            return protocol::openSentForm(peerKey(), envelope);
        } catch (const protocol::EnvelopeError&) {
            return std::nullopt;
        }
    }

    QList<QByteArray> paths() const {
        QList<QByteArray> out;
        for (const auto& request : m_peer.requests()) {
            out << request.method + ' ' + request.target;
        }
        return out;
    }

    testing::HttpPeer& peer() { return m_peer; }

private:
    testing::HttpPeer m_peer;
    std::map<QByteArray, Answer> m_routes;
};

inline Json userJson(const std::string& id = "u-1", const std::string& email = "ada@example.org",
                     qint64 createdAt = 1'650'000'000'000) {
    return Json{{"id", id}, {"email", email}, {"createdAt", createdAt}};
}

inline Json vaultJson(const std::string& id, const std::string& name) {
    return Json{{"id", id},
                {"ownerId", "u-1"},
                {"name", name},
                {"icon", "vpn_key"},
                {"createdAt", 1'700'000'000'123},
                {"passwordHash", ""},
                {"share", false}};
}

inline Json sharedVaultJson(const std::string& id, const std::string& name) {
    return Json{{"shareId", "s-" + id},
                {"id", id},
                {"ownerId", "u-2"},
                {"name", name},
                {"icon", "work_outline"},
                {"createdAt", 1'600'000'000'000},
                {"joinedAt", 1'650'000'000'000},
                {"passwordHash", ""},
                {"share", true}};
}

inline APIResponse awaitResponse(const QFuture<APIResponse>& future, int timeoutMs = 30'000) {
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, timeoutMs)) {
        return APIResponse{0, Json::object()};
    }
    return future.result();
}

// The reference service program with its own data folder and a fresh transport key.
class ReferenceService {
public:
    // False (and a reason in `error`) when the service was not built or did not start.
    bool start(QString* error) {
#ifdef TESSALY_SERVICE_BINARY
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        const QString keyFile = m_dir.filePath(QStringLiteral("transport.key"));
        m_key = ServiceProcess::writeTransportKey(keyFile);
        m_process = std::make_unique<ServiceProcess>(QStringLiteral(TESSALY_SERVICE_BINARY),
                                                     m_dir.filePath(QStringLiteral("data")), keyFile);
        if (m_key.isEmpty() || !m_process->start()) {
            *error = QStringLiteral("the reference service did not start: ") +
                     QString::fromUtf8(m_process->output());
            return false;
        }
        return true;
#else
        *error = QStringLiteral("the reference service is not built");
        return false;
#endif
    }

    bool running() const {
        return m_process && m_process->running();
    }
    QString baseUrl() const {
        return QStringLiteral("http://127.0.0.1:") + QString::number(m_process->port());
    }
    void use() const {
        useService(baseUrl(), m_key);
    }
    QByteArray output() const {
        return m_process ? m_process->output() : QByteArray();
    }
    bool stop() {
        return !m_process || m_process->stop();
    }

    // Registers an account directly, outside any screen; returns its token.
    std::optional<QString> registerAccount(const QString& email, const QString& password) const {
        use();
        // The service binds every sign-in to a device; before the app's own start-up has
        // computed the hash, this account is made for a device of the tests.
        if (Storage::deviceHash.isEmpty()) {
            Storage::deviceHash = Storage::hashDeviceId(QStringLiteral("TEST-MACHINE-UUID"));
        }
        const APIResponse answer = awaitResponse(endpoints::registerAccount(email, password, password));
        return endpoints::tokenFromAnswer(answer.data);
    }

private:
    QTemporaryDir m_dir;
    QString m_key;
    std::unique_ptr<ServiceProcess> m_process;
};

// Keeps every log line written while it lives, and passes each on as before.
class MessageCapture {
public:
    MessageCapture() {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    bool anyContains(const QString& text) const {
        for (const QString& line : lines) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (MessageCapture* capture = s_current) {
            capture->lines << message;
            if (capture->m_previous) {
                capture->m_previous(type, context, message);
            }
        }
    }
    static inline MessageCapture* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// The store file as it is on disk now.
inline QByteArray storeFileOnDisk() {
    QFile file(Storage::store().storeFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace tessaly::test
