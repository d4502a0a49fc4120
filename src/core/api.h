#pragma once

#include "json.h"

#include <chrono>
#include <functional>
#include <protocol/envelope.h>
#include <QFuture>
#include <QObject>
#include <optional>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

namespace tessaly {

class DesktopUpdaterController;
struct UpdaterTexts;

// The result of every REST call: the HTTP status and the opened body. The body may carry the
// session token or a vault's entries, so every copy overwrites its texts when it goes or is
// replaced (futures and their continuations make several).
struct APIResponse {
    int code = 0;
    Json data;

    APIResponse() = default;
    APIResponse(int status, Json body) : code(status), data(std::move(body)) {}
    APIResponse(const APIResponse&) = default;
    APIResponse(APIResponse&& other) noexcept : code(other.code), data(std::move(other.data)) {}
    APIResponse& operator=(const APIResponse& other);
    APIResponse& operator=(APIResponse&& other) noexcept;
    ~APIResponse();

    // "[APIResponse] Code: 404 | Data: {...}}" — the closing brace has no opening partner.
    QString toString() const;

    // Status 503 with {"message": "Can't connect to API"}: no usable answer was obtained.
    static APIResponse cannotConnect();
};

// The REST client, used from the UI thread. Every call completes with an APIResponse from the
// event loop of the application's thread (never before the call returns) and never with an
// exception: a service that cannot be reached, or an answer that cannot be opened, yields
// APIResponse::cannotConnect(). So does a transport key setting that cannot seal a body:
// the request is then not sent at all.
//
// Requests carry X-User-Locale, X-Device-ID-HASH and, where due, Authorization, read at the
// moment of the call. Bodies are sealed and sent as a form of ciphertext, iv and tag.
// Each call opens a connection of its own ("Connection: close", HTTP/1.1) and writes its
// request exactly once: a connection that ends before the whole answer has arrived ends the
// call with cannotConnect(), never with a second copy of the request.
//
// Paths are relative to the service base URL and already percent-encoded. A path with an
// empty, "." or ".." segment is never sent (it completes with cannotConnect()): the HTTP layer
// would fold such segments away and address another resource.
class API {
public:
    struct Limits {
        // From the start of the call until the request has gone out (TCP connect, TLS handshake).
        std::chrono::milliseconds connect{15'000};
        // Longest time without any progress on the upload or the answer.
        std::chrono::milliseconds noProgress{30'000};
    };

    static QFuture<APIResponse> get(const QString& path);
    // The body is taken whole and wiped once it is sealed: it may hold passwords in clear.
    static QFuture<APIResponse> post(const QString& path, Json body, bool addAuthToken = false);
    static QFuture<APIResponse> put(const QString& path, Json body);
    static QFuture<APIResponse> patch(const QString& path, Json body);
    // DELETE ("delete" itself is a keyword).
    static QFuture<APIResponse> del(const QString& path);

    // Seals an object in the form the client sends, with a fresh IV; throws
    // protocol::EnvelopeError when the transport key setting is not a 32-byte key.
    static Json encrypt(const Json& object);
    // Opens an envelope in the form the service sends; throws protocol::EnvelopeError.
    static Json decrypt(const Json& envelope);
    static protocol::Bytes _randomBytes();
    // The receiving rules on one whole answer: the body decoded in the Content-Type's character
    // set, parsed, and an object opened from its envelope; cannotConnect() for anything unusable.
    static APIResponse readAnswer(int status, const QByteArray& contentType, const QByteArray& body);

    // Runs handler(response) when the call completes, unless `context` is gone by then.
    // Prefer this to future.then(context, ...): with Qt 6.4 that asserts (debug) or drops
    // the result (release) when the context was destroyed first, e.g. a dialog closed
    // while its request was on the way. Context and handler belong to the UI thread,
    // where every call completes.
    template <typename Handler>
    static void onResponse(const QFuture<APIResponse>& future, QObject* context, Handler handler) {
        auto guarded = [guard = QPointer<QObject>(context),
                        handler = std::move(handler)](const APIResponse& response) mutable {
            if (guard) {
                handler(response);
            }
        };
        // Every call completes on the application's thread, so the continuation runs there.
        QFuture<APIResponse>(future).then(std::move(guarded));
    }

    // The anchors that a TLS peer (the service, the update host) must chain to: the system's roots
    // and the configured CA file, or nullopt for the system's roots alone.
    static std::optional<QSslConfiguration> tlsConfiguration();

    // The self-updater of this run, or null before _initUpdater().
    static DesktopUpdaterController* desktopUpdaterController();
    // Creates the self-updater for the installation in `appDir` from the configuration and the
    // updater's texts, and starts its version check.
    static void _initUpdater(const QString& appDir);
    // The updater's texts in the current language.
    static UpdaterTexts getDesktopUpdateLocalization();
    // Gives the updater freshly looked-up texts (after start-up, on every language change).
    static void updateDesktopUpdateLocalization();
    // How translation keys are looked up; until set, every text is its key.
    static void setTextLookup(std::function<QString(const QString&)> lookup);
    // Removes the self-updater and the lookup.
    static void resetUpdater();

    static void setLimits(Limits limits);
    static Limits limits();

    // Back to the initial state: calls on the way end with cannotConnect(), default limits,
    // CA file read afresh.
    static void reset();

    // Test seam, unset in the program and kept by reset(): sees every request body before it is
    // sealed and every answer once opened, on the application's thread, so that a test run can
    // collect the secrets it exchanged and search its own output for them.
    static void setWireObserver(std::function<void(const Json& payload)> observer);

private:
    // Wipes *body before it returns.
    static QFuture<APIResponse> send(const QByteArray& method, const QString& path, Json* body,
                                     bool withAuth);
};

} // namespace tessaly
