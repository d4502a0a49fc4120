#pragma once

#include "service/domain/clock.h"
#include "service/domain/listing_cache.h"
#include "service/domain/messages.h"
#include "service/domain/rate_limiter.h"
#include "service/domain/sign_in_throttle.h"
#include "service/storage/repository.h"
#include "service/transport/api_types.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::service {

// Accounts, sessions, vaults, entries, sharing and joining: every REST call after the transport
// has opened it, and the checks of the live channel. Everything it keeps is in the store (the
// sign-in and registration counters too), apart from caches checked against the store, so calls
// may arrive on several threads at once, and on several instances sharing one store. What other
// instances change reaches this one's live channels through the store (see ChangeListener).
class VaultService : public ApiHandler, public ChangeListener {
public:
    struct Limits {
        std::int64_t sessionLifetimeMs = 2 * 60 * 60 * 1000;
        std::int64_t sharePasswordLifetimeMs = 10 * 60 * 1000;
        SignInThrottle::Settings signIns;
        // A device that has signed in to an account within this time may still sign in while
        // the account is under attack.
        std::int64_t knownDeviceMs = 90LL * 24 * 60 * 60 * 1000;
        // Accounts created per client address within the window.
        int registrationsPerAddress = 10;
        std::int64_t registrationWindowMs = 60 * 60 * 1000;
        // Quotas: vaults an account owns, entries in them. Far above real use, they keep one
        // account from filling the disk (the text limits bound each entry).
        std::size_t vaultsPerAccount = 1000;
        std::size_t entriesPerAccount = 50'000;
        // Listing texts kept for their users' next listings; 0 makes every listing anew.
        std::size_t listingCacheBytes = 64 * 1024 * 1024;
    };

    VaultService(Repository& repo, LivePublisher& live, Clock clock);
    VaultService(Repository& repo, LivePublisher& live, Clock clock, Limits limits);

    ApiReply handle(const ApiRequest& request) override;
    bool hashesPasswords(const ApiRequest& request) const override;
    std::optional<ChannelGrant> authorizeChannel(const std::string& vaultId,
                                                 const std::optional<std::string>& bearerToken,
                                                 const std::string& deviceHash) override;
    std::optional<VaultSync> syncState(const std::string& vaultId) override;
    StoredEvents eventsAfter(const std::string& vaultId, std::uint64_t after) override;
    bool healthy() override;

    void vaultChanged(const std::string& vaultId, std::uint64_t seq) override;
    void sessionEnded(const std::string& tokenHash) override;
    void heardAgain() override;

private:
    enum class Route {
        Login,
        Register,
        Check,
        Logout,
        Vaults,
        CreateVault,
        Vault,
        AddEntry,
        Entry,
        Share,
        ShareNew,
        Join,
    };
    struct PathMatch {
        Route route;
        std::string vaultId;
        std::string entryId;
    };
    // One request on its way through the handlers.
    struct Call {
        const ApiRequest& request;
        Route route;
        std::string vaultId; // or the join code
        std::string entryId;
        std::int64_t now = 0;
        Session session; // set once the token has been checked

        const Json& body() const { return request.body; }
        const std::string& userId() const { return session.userId; }
    };
    enum class Access { None, Owner, Member };
    struct VaultAccess {
        Access access = Access::None;
        VaultRecord vault;
    };

    static std::optional<PathMatch> matchPath(const std::vector<std::string>& segments);
    static const char* routeName(Route route);
    ApiReply dispatch(Call& call);

    std::optional<Session> validSession(const std::optional<std::string>& token,
                                        const std::string& deviceHash);
    void requireSession(Call& call);
    VaultAccess vaultAccess(const std::string& vaultId, const std::string& userId);
    VaultRecord ownedVault(const Call& call);
    VaultRecord reachableVault(const Call& call);
    Json startSession(const User& user, const std::string& deviceHash);
    // The device hash of a sign-in or registration: required, since the token is bound to it.
    static const std::string& requiredDeviceHash(const Call& call);

    ApiReply login(Call& call);
    ApiReply registerAccount(Call& call);
    ApiReply checkSession(Call& call);
    ApiReply logout(Call& call);
    ApiReply listVaults(Call& call);
    ApiReply createVault(Call& call);
    ApiReply patchVault(Call& call);
    ApiReply deleteVault(Call& call);
    ApiReply addEntry(Call& call);
    ApiReply patchEntry(Call& call);
    ApiReply deleteEntry(Call& call);
    ApiReply shareState(Call& call);
    ApiReply putShare(Call& call);
    ApiReply replaceSharePassword(Call& call);
    ApiReply deleteSharePassword(Call& call);
    ApiReply checkJoin(Call& call);
    ApiReply join(Call& call);

    // The vault a join code names, when the caller may join it; refuses with target "joinCode".
    VaultRecord joinableVault(const Call& call);
    SharePassword freshSharePassword(const std::string& vaultId);
    // A change's live event, for the store to keep with the change.
    static VaultEvent liveEvent(const Call& call, const std::string& name, const Json& data);
    // Tells this instance's channels of the change stored as event `seq`.
    void publish(const Call& call, const std::string& vaultId, const std::string& event, Json data,
                 std::uint64_t seq);
    // Held from reading a vault's entries through publishing the change, so that concurrent
    // changes to one vault on this instance are stored and announced in the same order (across
    // instances the store's event numbers keep the order).
    std::mutex& changeLock(const std::string& vaultId);

    Repository& m_repo;
    LivePublisher& m_live;
    std::array<std::mutex, 64> m_changeLocks;
    Clock m_clock;
    Limits m_limits;
    SignInThrottle m_signIns;
    RateLimiter m_registrations;
    ListingCache m_listings;
};

} // namespace tessaly::service
