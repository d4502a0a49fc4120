#pragma once

#include "json.h"

#include <chrono>
#include <functional>
#include <optional>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace tessaly {

class WebSocketClient;

// The live update channel of one open vault: a receive-only WebSocket to the service whose
// text frames carry sealed events. It keeps reconnecting, with a growing pause, for as long
// as its owner exists and `disconnect()` has not been called.
class WSController : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QString& event, const Json& data)>;
    enum class State { Disconnected, Connecting, Connected };
    Q_ENUM(State)

    static constexpr std::chrono::milliseconds defaultReconnectBaseDelay{250};
    static constexpr std::chrono::milliseconds defaultReconnectMaxDelay{30'000};

    // `path` is relative to the service host, e.g. `vaultPath(id)`. The owner is watched, not
    // owned: once it is destroyed (or `ownerRemoved()` is called) the channel closes for good.
    WSController(QObject* owner, QString path, QObject* parent = nullptr);
    ~WSController() override;

    // One text frame opened: the lower-cased event name and its data object.
    struct Message {
        QString event;
        Json data;
    };
    // The frame's envelope opened with the configured transport key; nullopt for a frame that is
    // dropped (not JSON, no envelope, does not open, no event name, no data object), with the
    // reason, never the content, in `dropReason`.
    static std::optional<Message> openMessage(const QString& text, QString* dropReason = nullptr);

    // "vaults/" + the id as a single percent-encoded segment.
    static QString vaultPath(const QString& vaultId);
    // ws:// for an http:// base, wss:// for https://; an invalid URL for any other base.
    static QUrl channelUrl(const QString& serviceBaseUrl, const QString& path);

    // Opens the connection with the current session token and returns at once; a connection
    // that is still open is dropped quietly first. These two hide QObject::connect and
    // QObject::disconnect inside this class, so members spell those out as QObject::.
    void connect();
    // Closes the connection with a normal close; no reconnect follows until `connect()`.
    void disconnect();
    // The owner is going away: close and never reconnect, even before its destruction.
    void ownerRemoved();

    // Called with the lower-cased event name and its data object for every message that opens.
    // It must not delete this controller synchronously (use deleteLater).
    Handler handler;

    const QString& path() const { return m_path; }
    State state() const { return m_state; }

    // Pause before the first retry, doubled per failed attempt up to `maxDelay`, and back to
    // `baseDelay` once a handshake completes.
    void setReconnectDelays(std::chrono::milliseconds baseDelay, std::chrono::milliseconds maxDelay);

Q_SIGNALS:
    void channelOpened();
    void channelClosed();
    void reconnectScheduled(int delayMs);

private:
    void openSocket();
    void onSocketEnded(WebSocketClient* socket);
    void handleMessage(WebSocketClient* socket, const QString& text);
    void dropSocket();
    bool ownerExists() const;
    static void log(const QString& line);

    QPointer<QObject> m_owner;
    bool m_ownerRemoved = false;
    QString m_path;
    WebSocketClient* m_socket = nullptr;
    State m_state = State::Disconnected;
    bool m_closeRequested = false;
    bool m_handshakeCompleted = false;
    bool m_endHandled = false;
    QTimer m_reconnectTimer;
    std::chrono::milliseconds m_baseDelay = defaultReconnectBaseDelay;
    std::chrono::milliseconds m_maxDelay = defaultReconnectMaxDelay;
    std::chrono::milliseconds m_nextDelay = defaultReconnectBaseDelay;
};

} // namespace tessaly
