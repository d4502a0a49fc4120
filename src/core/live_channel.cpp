/*
 * Holds one WebSocket channel to the service on behalf of an owner object and passes decrypted
 * events to a handler, reconnecting with growing pauses. openSocket replaces an earlier client and
 * wires up the new one: its texts go through handleMessage and openMessage, its end goes to
 * onSocketEnded, which starts the timer that leads back to openSocket. m_closeRequested and the
 * owner's existence decide both whether to reconnect and whether to deliver, while m_socket tells
 * the current client from a replaced one.
 */
#include "live_channel.h"

#include "app_config.h"
#include "secret_wipe.h"
#include "storage.h"
#include "websocket_client.h"

#include <protocol/envelope.h>
#include <QDebug>
#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslConfiguration>
#endif

#include <algorithm>
#include <exception>
#include <utility>

namespace tessaly {

namespace {

// Why a message was dropped; never its content.
enum class Drop { NotJson, NoEnvelope, DoesNotOpen, NoEvent, NoData };

QString dropReason(Drop reason) {
    switch (reason) {
    case Drop::NotJson:
        return QStringLiteral("not a JSON object");
    case Drop::NoEnvelope:
        return QStringLiteral("no encrypted object");
    case Drop::DoesNotOpen:
        return QStringLiteral("envelope did not open");
    case Drop::NoEvent:
        return QStringLiteral("no event name");
    case Drop::NoData:
        return QStringLiteral("data is not an object");
    }
    return {};
}

} // namespace

WSController::WSController(QObject* owner, QString path, QObject* parent)
    : QObject(parent), m_owner(owner), m_path(std::move(path)) {
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        // Asked again when the timer fires, since the owner may have gone or a close may have been
        // requested during the pause.
        if (!m_closeRequested && ownerExists()) {
            openSocket();
        }
    });
    if (owner) {
        QObject::connect(owner, &QObject::destroyed, this, &WSController::ownerRemoved);
    }
}

WSController::~WSController() {
    m_closeRequested = true;
    m_reconnectTimer.stop();
    if (m_socket) {
        // Cut before close(), which may report the end at once: onSocketEnded must not run on an
        // object that is being destroyed.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        // The close frame goes out as the client goes with us.
        m_socket->close();
    }
}

QString WSController::vaultPath(const QString& vaultId) {
    return QStringLiteral("vaults/") + toQString(protocol::percentEncodeSegment(vaultId.toStdString()));
}

// Derives the channel's address from the REST base: https becomes wss and http becomes ws, the
// rest is kept, and `path` must already be percent-encoded. Another scheme gives an empty URL,
// which openSocket logs as unusable.
QUrl WSController::channelUrl(const QString& serviceBaseUrl, const QString& path) {
    const QLatin1String https("https://");
    const QLatin1String http("http://");
    QString url;
    if (serviceBaseUrl.startsWith(https, Qt::CaseInsensitive)) {
        url = QStringLiteral("wss://") + serviceBaseUrl.mid(https.size());
    } else if (serviceBaseUrl.startsWith(http, Qt::CaseInsensitive)) {
        url = QStringLiteral("ws://") + serviceBaseUrl.mid(http.size());
    } else {
        return {};
    }
    url += QLatin1Char('/') + path;
    // fromEncoded keeps the path exactly as encoded, so "%2F" stays inside its segment.
    QUrl result = QUrl::fromEncoded(url.toUtf8());
    // A base that is a bare scheme leaves no host between the slashes and is turned down here.
    if (!result.isValid() || result.host().isEmpty()) {
        return {};
    }
    return result;
}

// Lifts an earlier disconnect() and skips a pause still running. The grown delay stays as it is;
// only a completed handshake or setReconnectDelays puts it back to the base.
void WSController::connect() {
    m_closeRequested = false;
    m_reconnectTimer.stop();
    openSocket();
}

void WSController::disconnect() {
    // Set before close(), because onSocketEnded may run inside that call and would otherwise
    // schedule a reconnect.
    m_closeRequested = true;
    m_reconnectTimer.stop();
    if (m_socket) {
        // Before the handshake has completed there is no channel to close in order: that is
        // an abort. Either may report the end at once, which hands the client to deleteLater.
        m_socket->close();
    }
}

void WSController::ownerRemoved() {
    m_ownerRemoved = true;
    disconnect();
}

void WSController::setReconnectDelays(std::chrono::milliseconds baseDelay,
                                      std::chrono::milliseconds maxDelay) {
    // The base is at least 1 ms, since doubling zero would never lengthen the pause. The maximum
    // is never below the base: a base of 1000 ms with a maximum of 500 ms gives 1000 ms for both.
    m_baseDelay = std::max(baseDelay, std::chrono::milliseconds(1));
    m_maxDelay = std::max(maxDelay, m_baseDelay);
    m_nextDelay = m_baseDelay;
}

// A controller made without an owner counts as having lost it: it neither reconnects nor delivers
// messages.
bool WSController::ownerExists() const {
    return m_owner && !m_ownerRemoved;
}

void WSController::log(const QString& line) {
    qDebug().noquote() << QStringLiteral("[WSController] ") + line;
}

// Discards the current client silently: its signals are cut before abort(), so no channelClosed()
// follows. deleteLater rather than delete, because connect() may be called from a slot that this
// same client's signal is still running.
void WSController::dropSocket() {
    if (!m_socket) {
        return;
    }
    WebSocketClient* old = std::exchange(m_socket, nullptr);
    QObject::disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
    m_state = State::Disconnected;
}

void WSController::openSocket() {
    dropSocket();
    log(QStringLiteral("Connecting to Backend: ") + m_path);

    const AppConfig& config = AppConfig::current();
    auto* socket = new WebSocketClient(this);
    m_socket = socket;
    m_state = State::Connecting;
    // Both flags describe one attempt, so each new client starts with them cleared.
    m_handshakeCompleted = false;
    m_endHandled = false;

    QObject::connect(socket, &WebSocketClient::opened, this, [this, socket] {
        // `socket` is the client this connection was made for; one that has since been replaced
        // must not mark the new attempt as connected.
        if (socket != m_socket) {
            return;
        }
        m_handshakeCompleted = true;
        m_state = State::Connected;
        m_nextDelay = m_baseDelay;
        log(QStringLiteral("Connected!"));
        Q_EMIT channelOpened();
    });
    // Errors are not acted on by themselves: the end of the connection that follows decides.
    QObject::connect(socket, &WebSocketClient::ended, this, [this, socket] { onSocketEnded(socket); });
    QObject::connect(socket, &WebSocketClient::textReceived, this,
                     [this, socket](const QString& text) { handleMessage(socket, text); });

    const QUrl url = channelUrl(config.serviceBaseUrl, m_path);
    if (!url.isValid()) {
        log(QStringLiteral("No usable service address is configured"));
    }

    // These header spellings differ from the REST client's on purpose: the service's live
    // endpoint reads exactly these. The client wipes them once the handshake is written.
    HttpHeaders headers{
        {QByteArrayLiteral("Authentication"), bearerValue(Storage::sessionToken.value_or(QString()))},
        {QByteArrayLiteral("X-Device-Id-Hash"), Storage::deviceHash.toUtf8()},
    };

    // Stays empty without a configured CA file or when that file yields no certificate; the
    // connection is attempted all the same.
    std::optional<QSslConfiguration> tls;
#if QT_CONFIG(ssl)
    if (!config.caCertificates.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(config.caCertificates, QSsl::Pem);
        if (extra.isEmpty()) {
            log(QStringLiteral("The configured CA certificate file holds no readable certificate"));
        } else {
            // Setting the list replaces the on-demand system roots, so name them explicitly.
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
            tls = ssl;
        }
    }
#endif

    // An invalid URL ends the attempt from the event loop, which leads to the reconnect rule.
    socket->open(url, std::move(headers), tls);
}

// Handles the end of a connection once per client, whether or not its handshake completed. State
// and timer are settled before any signal goes out, so a slot that calls connect() or disconnect()
// acts on the finished state.
void WSController::onSocketEnded(WebSocketClient* socket) {
    if (socket != m_socket || m_endHandled) {
        return;
    }
    m_endHandled = true;
    m_socket = nullptr;
    m_state = State::Disconnected;
    QObject::disconnect(socket, nullptr, this, nullptr);
    // This runs inside the client's own signal, so it may be deleted only after control has
    // returned to the event loop.
    socket->deleteLater();
    log(QStringLiteral("Disconnected!"));

    int scheduledMs = -1;
    if (!m_closeRequested && ownerExists()) {
        if (m_handshakeCompleted) {
            m_nextDelay = m_baseDelay;
        }
        const auto delay = m_nextDelay;
        // The pause used now is the old value; the doubled one is for the next failure. With a
        // base of 1000 ms and a maximum of 5000 ms, failed attempts wait 1000, 2000, 4000, 5000
        // and then 5000 ms again.
        m_nextDelay = std::min(m_nextDelay * 2, m_maxDelay);
        m_reconnectTimer.start(delay);
        scheduledMs = static_cast<int>(delay.count());
    }

    // A slot on channelClosed() may delete this controller, so the members are not touched again
    // unless it still exists.
    const QPointer<WSController> self(this);
    Q_EMIT channelClosed();
    if (self && scheduledMs >= 0) {
        Q_EMIT reconnectScheduled(scheduledMs);
    }
}

std::optional<WSController::Message> WSController::openMessage(const QString& text, QString* dropReasonText) {
    auto drop = [dropReasonText](Drop reason) -> std::optional<Message> {
        if (dropReasonText) {
            *dropReasonText = dropReason(reason);
        }
        return std::nullopt;
    };

    const QByteArray utf8 = text.toUtf8();
    // With exceptions turned off, broken JSON comes back as a discarded value instead of throwing.
    const Json message = Json::parse(utf8.cbegin(), utf8.cend(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return drop(Drop::NotJson);
    }
    const auto envelope = message.find("encrypted");
    if (envelope == message.end() || !envelope->is_object()) {
        return drop(Drop::NoEnvelope);
    }

    try {
        const protocol::Bytes key =
            protocol::decodeTransportKey(AppConfig::current().transportKey.toStdString());
        Json opened = protocol::openReceivedForm(key, *envelope);
        // Covers every way out below, the early drops included.
        const WipeOnExit wipeOpened(opened);
        const auto event = opened.find("event");
        if (event == opened.end()) {
            return drop(Drop::NoEvent);
        }
        // An event that is not a string is named by its JSON text, so the number 7 becomes "7".
        // Lower case lets handlers compare names in one spelling.
        QString name =
            (event->is_string() ? toQString(event->get<std::string>()) : toQString(event->dump())).toLower();
        const auto dataIt = opened.find("data");
        if (dataIt == opened.end() || !dataIt->is_object()) {
            return drop(Drop::NoData);
        }
        // The data is moved out, so wipeOpened no longer covers it; from here the caller has to
        // wipe it, as handleMessage does.
        return Message{std::move(name), std::move(*dataIt)};
    } catch (const protocol::EnvelopeError&) {
        return drop(Drop::DoesNotOpen);
    } catch (const Json::exception&) {
        return drop(Drop::DoesNotOpen);
    }
}

void WSController::handleMessage(WebSocketClient* socket, const QString& text) {
    // After disconnect() or the owner's removal nothing more reaches the handler.
    if (socket != m_socket || m_closeRequested || !ownerExists()) {
        return;
    }
    QString reason;
    std::optional<Message> message = openMessage(text, &reason);
    if (!message) {
        log(QStringLiteral("Dropped a message: ") + reason);
        return;
    }
    // Events carry entries, passwords included: nothing of them stays behind in freed memory.
    const WipeOnExit wipeData(message->data);
    const QString& name = message->event;
    std::string dumped = message->data.dump();
    QString dataText = toQString(dumped);
    wipe(dumped);
    // Taken before the wipe. It counts UTF-16 units, not bytes: {"a":"é"} gives 9, though its
    // UTF-8 form has 10 bytes.
    const qsizetype dataSize = dataText.size();
    wipe(dataText);
    log(QStringLiteral("Event: ") + name + QStringLiteral(" | Size: ") + QString::number(dataSize));
    if (!handler) {
        return;
    }
    try {
        // The data is wiped when this method returns, so a handler must copy whatever it wants to
        // keep.
        handler(name, message->data);
    } catch (const std::exception&) {
        // An exception must not unwind through the event loop; its text may carry vault data.
        log(QStringLiteral("The handler failed on event: ") + name);
    }
}

} // namespace tessaly
