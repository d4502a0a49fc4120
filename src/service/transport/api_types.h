#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::service {

using Json = nlohmann::ordered_json;

// A REST call after the transport has done its part: path split at "/" with each segment
// percent-decoded afterwards, the sealed form body opened.
struct ApiRequest {
    std::string method;                     // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::vector<std::string> segments;      // decoded path segments, e.g. {"vaults", "<id>", "join"}
    std::string locale;                     // X-User-Locale as received
    std::string deviceHash;                 // X-Device-ID-HASH as received
    std::optional<std::string> bearerToken; // from "Authorization: Bearer ..."
    Json body = Json::object();             // the opened body; an empty object for GET and DELETE
    std::string clientAddress;              // peer IP, for rate limiting
};

// The object the transport seals into {"encrypted": envelope}; every answer is an object.
struct ApiReply {
    ApiReply() = default;
    ApiReply(int replyStatus, Json replyBody) : status(replyStatus), body(std::move(replyBody)) {}

    int status = 200;
    Json body = Json::object();
    // When set, sealed instead of `body`: the answer object as compact JSON text (valid UTF-8), for
    // answers too large to be worth building as a tree first.
    std::shared_ptr<const std::string> text;
};

// A change to publish on a vault's live channel. Sessions holding `originTokenHash` get no echo.
struct LiveEvent {
    std::string vaultId;
    std::string event; // "name", "entry-add", "entry-update", "entry-delete", "sync"
    Json data = Json::object();
    std::string originTokenHash;
    // When the change was made (ms since the epoch); channels whose session had expired by then
    // are closed instead of told. 0: no such check.
    std::int64_t at = 0;
    // The vault's event number as stored: 1, 2, ... in the order of the changes. Each channel is
    // told each number once, in order, and none it had in its "sync". 0: told as it comes.
    std::uint64_t seq = 0;
};

// A vault's "sync" event data (name, share, entries) and the number of its last event included.
struct VaultSync {
    Json data = Json::object();
    std::uint64_t seq = 0;
};

// A vault's stored events after a number, for channels that have not been told them.
struct StoredEvents {
    enum class State {
        Read,      // `events`, in order; a list that does not follow on has lost its first ones
        VaultGone, // the vault has been deleted
        Unreadable // the store did not answer
    };
    State state = State::Unreadable;
    std::vector<LiveEvent> events;
};

// Who may open a vault's live channel, and until when (the session's expiry, ms since the
// epoch; 0: no expiry).
struct ChannelGrant {
    std::string userId;
    std::string tokenHash;
    std::int64_t expiresAt = 0;
};

// The service's behaviour behind the transport. Calls arrive on worker threads.
class ApiHandler {
public:
    virtual ~ApiHandler() = default;

    virtual ApiReply handle(const ApiRequest& request) = 0;
    // True for a call that hashes a password: the transport runs those on workers of their own.
    virtual bool hashesPasswords(const ApiRequest& /*request*/) const { return false; }

    // Checks the live channel handshake; nullopt refuses it.
    virtual std::optional<ChannelGrant> authorizeChannel(const std::string& vaultId,
                                                         const std::optional<std::string>& bearerToken,
                                                         const std::string& deviceHash) = 0;
    // The "sync" event sent when a channel opens; nullopt when the vault is gone or unreadable.
    virtual std::optional<VaultSync> syncState(const std::string& vaultId) = 0;
    // Whether the store answers, for the health check of load balancers.
    virtual bool healthy() { return true; }
    // The vault's events numbered above `after`, as stored.
    virtual StoredEvents eventsAfter(const std::string& /*vaultId*/, std::uint64_t /*after*/) { return {}; }
};

// Implemented by the transport: delivers events to open live channels.
class LivePublisher {
public:
    virtual ~LivePublisher() = default;
    virtual void publish(const LiveEvent& event) = 0;
    // Closes every channel of a deleted vault.
    virtual void closeVault(const std::string& vaultId) = 0;
    // Closes every channel opened with the session of `tokenHash`: it has been signed out.
    virtual void closeSession(const std::string& tokenHash) = 0;
    // Another instance has stored the vault's events up to `seq` (or deleted the vault): the
    // channels that have not been told them are, from the store.
    virtual void catchUp(const std::string& vaultId, std::uint64_t seq) = 0;
    // Changes may have been missed: every channel gets a fresh "sync".
    virtual void resyncAll() = 0;
};

} // namespace tessaly::service
