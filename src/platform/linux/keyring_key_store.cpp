#include "platform/linux/keyring_key_store.h"

#include "platform/base64.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <libsecret/secret.h>
#include <string>
#include <sys/stat.h>

namespace tessaly::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After cancelling, a request normally finishes at once; this bounds the wait if it does not.
constexpr std::chrono::milliseconds cancelGrace{500};

// libsecret and the GObject/GIO stack under it are loaded when the keyring is first used, not
// when the program starts: most starts never touch the key (it protects a kept session token),
// and loading and relocating those libraries is several milliseconds before the first window.
// GLib itself is always loaded already (the toolkit's event loop runs on it).
struct SecretLibrary {
    decltype(&secret_schema_new) schemaNew = nullptr;
    decltype(&secret_password_store) passwordStore = nullptr;
    decltype(&secret_password_store_finish) passwordStoreFinish = nullptr;
    decltype(&secret_password_lookup) passwordLookup = nullptr;
    decltype(&secret_password_lookup_finish) passwordLookupFinish = nullptr;
    decltype(&secret_password_free) passwordFree = nullptr;
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_object_ref) objectRef = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    std::string error; // why it could not be loaded; empty when every function was found
};

// Looks `name` up; the first one missing becomes the library's error.
template <typename Function>
void resolve(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (function == nullptr && error.empty()) {
        error = std::string("the keyring library lacks ") + name;
    }
}

SecretLibrary loadSecretLibrary(const char* fileName) {
    SecretLibrary library;
    // Never closed: GLib types it registers cannot be unregistered.
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        library.error = std::string("the keyring library could not be loaded: ") +
                        (reason != nullptr ? reason : fileName);
        return library;
    }
    std::string& error = library.error;
    resolve(handle, "secret_schema_new", library.schemaNew, error);
    resolve(handle, "secret_password_store", library.passwordStore, error);
    resolve(handle, "secret_password_store_finish", library.passwordStoreFinish, error);
    resolve(handle, "secret_password_lookup", library.passwordLookup, error);
    resolve(handle, "secret_password_lookup_finish", library.passwordLookupFinish, error);
    resolve(handle, "secret_password_free", library.passwordFree, error);
    // Found through the handle: they live in GIO and GObject, which libsecret brings with it.
    resolve(handle, "g_cancellable_new", library.cancellableNew, error);
    resolve(handle, "g_cancellable_cancel", library.cancellableCancel, error);
    resolve(handle, "g_object_ref", library.objectRef, error);
    resolve(handle, "g_object_unref", library.objectUnref, error);
    return library;
}

const SecretLibrary& secretLibrary() {
    static const SecretLibrary library = loadSecretLibrary(KeyringKeyStore::libraryFileName);
    return library;
}

const SecretSchema* keySchema() {
    static const SecretSchema* schema =
        secretLibrary().schemaNew(KeyringKeyStore::schemaName, SECRET_SCHEMA_NONE,
                                  KeyringKeyStore::attributeName, SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

struct PendingCall {
    GAsyncResult* result = nullptr;
    bool timerFired = false;
};

void onCallReady(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<PendingCall*>(data)->result = static_cast<GAsyncResult*>(secretLibrary().objectRef(result));
}

gboolean onTimer(gpointer data) {
    static_cast<PendingCall*>(data)->timerFired = true;
    return G_SOURCE_REMOVE;
}

void waitOrTimer(GMainContext* context, PendingCall& call, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    call.timerFired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left.count(), 0)));
    g_source_set_callback(timer, onTimer, &call, nullptr);
    g_source_attach(timer, context);
    while (call.result == nullptr && !call.timerFired) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
}

// Runs one asynchronous libsecret request on a private main context, so it neither depends on
// nor disturbs whatever event loop the caller runs, and stops waiting at the deadline.
// Returns the finished request's result (the caller unrefs it), or nullptr when it timed out.
GAsyncResult* runRequest(const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                         KeyringKeyStore::Deadline deadline) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const SecretLibrary& library = secretLibrary();
    GCancellable* cancellable = library.cancellableNew();
    auto* call = new PendingCall;
    start(cancellable, onCallReady, call);
    waitOrTimer(context, *call, deadline);
    if (call->result == nullptr) {
        library.cancellableCancel(cancellable);
        waitOrTimer(context, *call, Clock::now() + cancelGrace);
    }
    g_main_context_pop_thread_default(context);
    GAsyncResult* result = call->result;
    if (result == nullptr) {
        // The request still refers to these; leaving them is safer than freeing them under it.
        return nullptr;
    }
    delete call;
    library.objectUnref(cancellable);
    g_main_context_unref(context);
    return result;
}

KeyLookup failed(std::string error) {
    KeyLookup lookup;
    lookup.status = KeyStatus::Failed;
    lookup.error = std::move(error);
    return lookup;
}

std::string errorText(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

bool storeKey(const SecretKey& key, KeyringKeyStore::Deadline deadline, std::string& error) {
    std::string text =
        base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), SecretKey::size));
    GAsyncResult* result = runRequest(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secretLibrary().passwordStore(keySchema(), SECRET_COLLECTION_DEFAULT,
                                          "Tessaly session token protection key", text.c_str(), cancellable,
                                          callback, data, KeyringKeyStore::attributeName,
                                          KeyringKeyStore::attributeValue, nullptr);
        },
        deadline);
    OPENSSL_cleanse(text.data(), text.size());
    if (result == nullptr) {
        error = "the keyring did not answer in time";
        return false;
    }
    GError* gerror = nullptr;
    const bool stored = secretLibrary().passwordStoreFinish(result, &gerror) != FALSE;
    secretLibrary().objectUnref(result);
    if (!stored) {
        error = errorText(gerror);
    }
    return stored;
}

} // namespace

std::string KeyringKeyStore::libraryProblem(const char* fileName) {
    return loadSecretLibrary(fileName).error;
}

bool KeyringKeyStore::sessionBusConfigured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return true;
    }
    // The bus that a systemd user session provides, which GLib also finds without the variable.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        const std::string socket = std::string(runtime) + "/bus";
        return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    }
    return false;
}

KeyLookup KeyringKeyStore::read(Deadline deadline) const {
    if (!sessionBusConfigured()) {
        return failed("no session bus");
    }
    if (const std::string& error = secretLibrary().error; !error.empty()) {
        return failed(error);
    }
    GAsyncResult* result = runRequest(
        [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secretLibrary().passwordLookup(keySchema(), cancellable, callback, data, attributeName,
                                           attributeValue, nullptr);
        },
        deadline);
    if (result == nullptr) {
        return failed("the keyring did not answer in time");
    }
    GError* error = nullptr;
    gchar* text = secretLibrary().passwordLookupFinish(result, &error);
    secretLibrary().objectUnref(result);
    if (error != nullptr) {
        secretLibrary().passwordFree(text);
        return failed(errorText(error));
    }
    if (text == nullptr) {
        KeyLookup lookup;
        lookup.status = KeyStatus::Missing;
        return lookup;
    }
    auto bytes = base64Decode(text);
    secretLibrary().passwordFree(text);
    std::optional<SecretKey> key = bytes ? SecretKey::fromBytes(*bytes) : std::nullopt;
    if (bytes) {
        OPENSSL_cleanse(bytes->data(), bytes->size());
    }
    if (!key) {
        return failed("the keyring holds a malformed key");
    }
    KeyLookup lookup;
    lookup.status = KeyStatus::Found;
    lookup.key = *key;
    return lookup;
}

KeyLookup KeyringKeyStore::readOrCreate(Deadline deadline) const {
    KeyLookup existing = read(deadline);
    if (existing.status != KeyStatus::Missing) {
        return existing;
    }
    auto key = SecretKey::generate();
    if (!key) {
        return failed("no secure random source");
    }
    std::string error;
    if (!storeKey(*key, deadline, error)) {
        return failed(error);
    }
    // Read back: confirms the keyring kept it, and if another process stored a key at the same
    // moment, both end up using the one that stayed.
    KeyLookup stored = read(deadline);
    if (stored.status == KeyStatus::Missing) {
        return failed("the keyring did not keep the key");
    }
    return stored;
}

} // namespace tessaly::platform
