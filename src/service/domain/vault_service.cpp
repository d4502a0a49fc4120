/*
 * Answers API requests on accounts and vaults, and serves the live channels. handle() matches the
 * path, dispatch() picks the handler by method and checks body and session, and a Refusal thrown
 * anywhere below becomes the reply. login() and registerAccount() both end in startSession(),
 * which stores a hash of the new token; validSession() later finds the session by that hash.
 * authorizeChannel(), syncState() and eventsAfter() are called outside handle(), so they catch
 * store errors themselves and answer with an empty or failed result.
 */
#include "service/domain/vault_service.h"

#include "service/domain/ids.h"
#include "service/domain/input_rules.h"
#include "service/domain/passwords.h"
#include "service/domain/records_json.h"
#include "service/domain/request_fields.h"

#include <iostream>
#include <optional>
#include <protocol/json_text.h>
#include <utility>

namespace tessaly::service {

// Ids are random UUIDs, so none collides with the path words "create", "add", "share", "join".
std::optional<VaultService::PathMatch> VaultService::matchPath(const std::vector<std::string>& s) {
    // The two texts in a PathMatch are the vault id and the entry id, left empty where the route
    // has none. No match makes handle() answer 404.
    const auto n = s.size();
    if (n == 2 && s[0] == "auth") {
        if (s[1] == "login") {
            return PathMatch{Route::Login, {}, {}};
        }
        if (s[1] == "register") {
            return PathMatch{Route::Register, {}, {}};
        }
        if (s[1] == "check") {
            return PathMatch{Route::Check, {}, {}};
        }
        if (s[1] == "logout") {
            return PathMatch{Route::Logout, {}, {}};
        }
        return std::nullopt;
    }
    if (n == 0 || s[0] != "vaults") {
        return std::nullopt;
    }
    if (n == 1) {
        return PathMatch{Route::Vaults, {}, {}};
    }
    if (s[1].empty()) {
        return std::nullopt;
    }
    if (n == 2) {
        // The fixed word is tested before the segment is taken as an id; the three-segment paths
        // below follow the same order.
        return s[1] == "create" ? PathMatch{Route::CreateVault, {}, {}} : PathMatch{Route::Vault, s[1], {}};
    }
    if (n == 3 && !s[2].empty()) {
        if (s[2] == "add") {
            return PathMatch{Route::AddEntry, s[1], {}};
        }
        if (s[2] == "share") {
            return PathMatch{Route::Share, s[1], {}};
        }
        if (s[2] == "join") {
            // The share code travels in the vault id's place on this route, so call.vaultId is no
            // vault id in its handlers.
            return PathMatch{Route::Join, s[1], {}};
        }
        return PathMatch{Route::Entry, s[1], s[2]};
    }
    if (n == 4 && s[2] == "share" && s[3] == "new") {
        return PathMatch{Route::ShareNew, s[1], {}};
    }
    return std::nullopt;
}

// Gives the pattern of the path instead of the path itself, so this part of handle()'s log lines
// holds no vault id or share code.
const char* VaultService::routeName(Route route) {
    switch (route) {
    case Route::Login:
        return "auth/login";
    case Route::Register:
        return "auth/register";
    case Route::Check:
        return "auth/check";
    case Route::Logout:
        return "auth/logout";
    case Route::Vaults:
        return "vaults";
    case Route::CreateVault:
        return "vaults/create";
    case Route::Vault:
        return "vaults/{id}";
    case Route::AddEntry:
        return "vaults/{id}/add";
    case Route::Entry:
        return "vaults/{id}/{entryId}";
    case Route::Share:
        return "vaults/{id}/share";
    case Route::ShareNew:
        return "vaults/{id}/share/new";
    case Route::Join:
        return "vaults/{code}/join";
    }
    return "?";
}

namespace {

void logLine(const std::string& line) {
    std::cerr << "[service] " << line << '\n';
}

// `number` goes into the texts that name one, such as the seconds left to wait or the greatest
// length.
ApiReply refusalReply(const std::string& locale, const Refusal& refusal) {
    ApiReply reply;
    reply.status = refusal.status;
    reply.body["message"] = localizedText(locale, refusal.text, refusal.number);
    if (!refusal.target.empty()) {
        reply.body["target"] = refusal.target;
    }
    return reply;
}

ApiReply emptyReply(int status = 200) {
    // An explicit object, because a default Json is null and would be sent as "null" instead of
    // "{}".
    return ApiReply{status, Json::object()};
}

} // namespace

VaultService::VaultService(Repository& repo, LivePublisher& live, Clock clock)
    : VaultService(repo, live, std::move(clock), Limits{}) {}

// Sign-in attempts and registrations are both counted in the repository's counters, so instances
// sharing a store share these limits.
VaultService::VaultService(Repository& repo, LivePublisher& live, Clock clock, Limits limits)
    : m_repo(repo), m_live(live), m_clock(std::move(clock)), m_limits(limits),
      m_signIns(repo.counters(), limits.signIns),
      m_registrations(repo.counters(), "registrations/", limits.registrationsPerAddress,
                      limits.registrationWindowMs),
      m_listings(limits.listingCacheBytes) {}

// Goes by the path alone: a GET on auth/login answers true as well, although dispatch() turns it
// down before any hashing. The two words must stay the same as in matchPath().
bool VaultService::hashesPasswords(const ApiRequest& request) const {
    const auto& s = request.segments;
    return s.size() == 2 && s[0] == "auth" && (s[1] == "login" || s[1] == "register");
}

ApiReply VaultService::handle(const ApiRequest& request) {
    const auto match = matchPath(request.segments);
    if (!match) {
        return refusalReply(request.locale, Refusal{404, Text::NotFound, {}});
    }
    Call call{request, match->route, match->vaultId, match->entryId, 0, {}};
    try {
        // Read once per request, so throttle, device check and events agree on the time. It stands
        // inside the try so that a clock that throws also ends in a 500.
        call.now = m_clock();
        return dispatch(call);
    } catch (const Refusal& refusal) {
        // Refusal does not derive from std::exception; without its own handler it would reach
        // catch (...) and turn every 4xx answer into a 500.
        return refusalReply(request.locale, refusal);
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets the general message.
        logLine(std::string(request.method) + " " + routeName(call.route) + " failed: " + e.what());
        return refusalReply(request.locale, Refusal{500, Text::InternalError, {}});
    } catch (...) {
        logLine(std::string(request.method) + " " + routeName(call.route) + " failed");
        return refusalReply(request.locale, Refusal{500, Text::InternalError, {}});
    }
}

// The checks run in a fixed order: method (405), body (400), session (401). A handler can
// therefore rely on an object as body and, except for login and registration, on a filled
// call.session. POST on auth/check answers 405 even without a session.
ApiReply VaultService::dispatch(Call& call) {
    using Handler = ApiReply (VaultService::*)(Call&);
    struct Method {
        const char* name;
        Handler handler;
    };
    std::vector<Method> methods;
    bool needsSession = true;
    switch (call.route) {
    case Route::Login:
        methods = {{"POST", &VaultService::login}};
        needsSession = false;
        break;
    case Route::Register:
        methods = {{"POST", &VaultService::registerAccount}};
        needsSession = false;
        break;
    case Route::Check:
        methods = {{"GET", &VaultService::checkSession}};
        break;
    case Route::Logout:
        methods = {{"DELETE", &VaultService::logout}};
        break;
    case Route::Vaults:
        methods = {{"GET", &VaultService::listVaults}};
        break;
    case Route::CreateVault:
        methods = {{"POST", &VaultService::createVault}};
        break;
    case Route::Vault:
        methods = {{"PATCH", &VaultService::patchVault}, {"DELETE", &VaultService::deleteVault}};
        break;
    case Route::AddEntry:
        methods = {{"POST", &VaultService::addEntry}};
        break;
    case Route::Entry:
        methods = {{"PATCH", &VaultService::patchEntry}, {"DELETE", &VaultService::deleteEntry}};
        break;
    case Route::Share:
        methods = {{"GET", &VaultService::shareState},
                   {"PUT", &VaultService::putShare},
                   {"DELETE", &VaultService::deleteSharePassword}};
        break;
    case Route::ShareNew:
        methods = {{"GET", &VaultService::replaceSharePassword}};
        break;
    case Route::Join:
        methods = {{"GET", &VaultService::checkJoin}, {"POST", &VaultService::join}};
        break;
    }
    for (const auto& method : methods) {
        if (call.request.method == method.name) {
            if (!call.request.body.is_object()) {
                throw Refusal{400, Text::BadRequest, {}};
            }
            if (needsSession) {
                requireSession(call);
            }
            return (this->*method.handler)(call);
        }
    }
    throw Refusal{405, Text::MethodNotAllowed, {}};
}

std::optional<Session> VaultService::validSession(const std::optional<std::string>& token,
                                                  const std::string& deviceHash) {
    if (!token || token->empty()) {
        return std::nullopt;
    }
    // The store knows only the hash of a token, so the token is hashed before the lookup. An
    // unknown, an expired and a foreign-device session all give the same empty result.
    auto session = m_repo.findSession(sha256Hex(*token));
    // Valid up to and including the last millisecond of its two hours, like the client's session,
    // and only from the device it was issued to (a session without one is never valid).
    if (!session || m_clock() > session->expiresAt || session->deviceHash.empty() ||
        session->deviceHash != deviceHash) {
        return std::nullopt;
    }
    return session;
}

void VaultService::requireSession(Call& call) {
    auto session = validSession(call.request.bearerToken, call.request.deviceHash);
    if (!session) {
        throw Refusal{401, Text::SignInRequired, {}};
    }
    call.session = std::move(*session);
}

// A missing vault and one the user has no part in both return Access::None with an empty record,
// so callers cannot tell them apart. The membership is looked up only when the user is not the
// owner.
VaultService::VaultAccess VaultService::vaultAccess(const std::string& vaultId, const std::string& userId) {
    auto vault = m_repo.findVault(vaultId);
    if (!vault) {
        return {};
    }
    if (vault->ownerId == userId) {
        return {Access::Owner, std::move(*vault)};
    }
    if (m_repo.findMembership(vaultId, userId)) {
        return {Access::Member, std::move(*vault)};
    }
    return {};
}

// Strangers learn nothing: a vault they cannot reach answers as if it did not exist.
VaultRecord VaultService::ownedVault(const Call& call) {
    auto found = vaultAccess(call.vaultId, call.userId());
    if (found.access == Access::None) {
        throw Refusal{404, Text::VaultNotFound, {}};
    }
    // A member already knows that the vault exists, so here the real reason can be given.
    if (found.access == Access::Member) {
        throw Refusal{403, Text::OwnerOnly, {}};
    }
    // A member of a local object is not moved by a plain return; without std::move the record
    // would be copied.
    return std::move(found.vault);
}

// For actions open to owner and members alike; the record returned does not say which of them the
// caller is.
VaultRecord VaultService::reachableVault(const Call& call) {
    auto found = vaultAccess(call.vaultId, call.userId());
    if (found.access == Access::None) {
        throw Refusal{404, Text::VaultNotFound, {}};
    }
    return std::move(found.vault);
}

Json VaultService::startSession(const User& user, const std::string& deviceHash) {
    // Read anew because hashing the password has taken time since the request began; the session's
    // lifetime counts from here.
    const std::int64_t now = m_clock();
    m_repo.deleteExpiredSessions(now);
    const std::string token = newToken();
    // The plain token exists only in the answer below. If storing fails, the exception leaves
    // before any token is handed out.
    m_repo.createSession(Session{sha256Hex(token), user.id, deviceHash, now + m_limits.sessionLifetimeMs});
    // This is what login() asks for when an account is open to known devices only; the last
    // argument is the same age limit that isKnownDevice() gets there.
    m_repo.rememberDevice(user.id, deviceHash, now, now - m_limits.knownDeviceMs);
    Json answer = Json::object();
    answer["token"] = token;
    answer["user"] = userJson(user);
    return answer;
}

// One vault gets the same mutex each time, but several vaults can share one: with 8 locks, hashes
// 3 and 11 both give lock 3. A thread holding one must not take a second, since it could be the
// same std::mutex and would block forever.
std::mutex& VaultService::changeLock(const std::string& vaultId) {
    return m_changeLocks[std::hash<std::string>{}(vaultId) % m_changeLocks.size()];
}

// Builds the stored form of a change, with its data as text. `data` must be an object, because
// eventsAfter() gives up on a stored event that is anything else.
VaultEvent VaultService::liveEvent(const Call& call, const std::string& name, const Json& data) {
    return VaultEvent{0, name, protocol::toJsonText(data), call.session.tokenHash, call.now};
}

// Call it only after the change is stored, with the number the store gave it. Token hash and time
// are the same as in liveEvent(), so an event heard live matches the one read back later.
void VaultService::publish(const Call& call, const std::string& vaultId, const std::string& event, Json data,
                           std::uint64_t seq) {
    if (seq == 0) {
        return; // nothing was stored: the vault or entry went meanwhile
    }
    // The change is stored by now; a channel that cannot be told must not turn it into a failure.
    try {
        m_live.publish(LiveEvent{vaultId, event, std::move(data), call.session.tokenHash, call.now, seq});
    } catch (const std::exception& e) {
        logLine("publishing " + event + " failed: " + e.what());
    }
}

// A session without a device hash is never valid, so a sign-in without one would hand out a
// useless token. The reference points into the request and must not outlive it.
const std::string& VaultService::requiredDeviceHash(const Call& call) {
    const std::string& device = call.request.deviceHash;
    if (device.empty() || device.size() > maxDeviceHashLength) {
        throw Refusal{400, Text::DeviceMissing, {}};
    }
    return device;
}

ApiReply VaultService::login(Call& call) {
    const std::string& device = requiredDeviceHash(call);
    // The cleaned address is both the throttle's key and the lookup key, so changing upper and
    // lower case gains no extra guesses. The password is taken exactly as sent.
    const std::string email = lowerAscii(trimmed(textField(call.body(), "email")));
    const std::string password = textField(call.body(), "password");
    if (email.empty()) {
        throw Refusal{400, Text::EmailMissing, "email"};
    }
    if (password.empty()) {
        throw Refusal{400, Text::PasswordMissing, "password"};
    }
    // No account has longer ones, so this tells nobody anything.
    requireLength(email, maxEmailLength, "email");
    requireLength(password, maxAccountPasswordLength, "password");

    // Let through (and counted as under way) before the slow check, so parallel guesses wait
    // like consecutive ones.
    const std::string& client = call.request.clientAddress;
    // From a Go verdict on, each way out must call finish() once, or the attempt stays pending and
    // makes later ones wait for up to five minutes.
    auto decision = m_signIns.begin(client, email, call.now, false);
    std::optional<User> user;
    // The first begin() counted nothing when it gave this verdict, so asking again does not count
    // the attempt twice. An unknown address or device leaves the verdict as it is, and both get
    // the same refusal.
    if (decision.verdict == SignInThrottle::Verdict::KnownDeviceOnly) {
        user = m_repo.findUserByEmail(email);
        if (user && m_repo.isKnownDevice(user->id, device, call.now - m_limits.knownDeviceMs)) {
            decision = m_signIns.begin(client, email, call.now, true);
        }
    }
    if (decision.verdict == SignInThrottle::Verdict::Wait) {
        // Rounded up to whole seconds, so that a client that waits as told is not early: 1 ms
        // gives 1, 1000 ms gives 1 and 1001 ms gives 2.
        throw Refusal{429, Text::TooManyAttempts, "password",
                      static_cast<std::size_t>((decision.retryAfterMs + 999) / 1000)};
    }
    if (decision.verdict == SignInThrottle::Verdict::KnownDeviceOnly) {
        throw Refusal{429, Text::AccountProtected, "password"};
    }
    bool accepted = false;
    try {
        // The known-device check above may have loaded the account already.
        if (!user) {
            user = m_repo.findUserByEmail(email);
        }
        if (user) {
            accepted = verifyAccountPassword(password, user->passwordHash);
        } else {
            // As long as a wrong password for a known address: the answer tells nobody which it was.
            verifyAccountPassword(password, dummyAccountPasswordHash());
        }
    } catch (...) {
        // A failing store is not the client's guess.
        m_signIns.finish(client, email, m_clock(), SignInThrottle::Outcome::NotCounted);
        throw;
    }
    if (!accepted) {
        // The clock is read again, so the next wait runs from the end of the slow check and not
        // from its start.
        m_signIns.finish(client, email, m_clock(), SignInThrottle::Outcome::Failed);
        throw Refusal{401, Text::LoginFailed, "password"};
    }
    // Settled before the session is made and outside the try: if startSession() throws, the
    // attempt is already closed and is not finished a second time.
    m_signIns.finish(client, email, m_clock(), SignInThrottle::Outcome::Succeeded);
    return ApiReply{200, startSession(*user, device)};
}

ApiReply VaultService::registerAccount(Call& call) {
    const std::string& device = requiredDeviceHash(call);
    const std::string email = lowerAscii(trimmed(textField(call.body(), "email")));
    const std::string password = textField(call.body(), "password");
    const std::string repeat = textField(call.body(), "passwordRepeat");
    if (email.empty()) {
        throw Refusal{400, Text::EmailMissing, "email"};
    }
    if (!isValidEmail(email)) {
        throw Refusal{400, Text::EmailInvalid, "email"};
    }
    // Counts characters, not bytes: four two-byte letters fill eight bytes and are still too
    // short.
    if (characterCount(password) < 8) {
        throw Refusal{400, Text::PasswordTooShort, "password"};
    }
    requireLength(password, maxAccountPasswordLength, "password");
    if (repeat != password) {
        throw Refusal{400, Text::PasswordRepeatMismatch, "passwordRepeat"};
    }
    // Counted before the address is looked up, so the limit also bounds finding out which
    // addresses have accounts.
    const std::string& client = call.request.clientAddress;
    // Comes after the checks of the form, so a mistyped address or password uses up none of the
    // allowance.
    if (!m_registrations.tryAcquire(client, call.now)) {
        throw Refusal{429, Text::TooManyRegistrations, "email"};
    }
    try {
        // Spares the slow hash for an address already taken; createUser() below still has the
        // final say.
        if (m_repo.findUserByEmail(email)) {
            throw Refusal{409, Text::EmailTaken, "email"};
        }
        const User user{newUuid(), email, hashAccountPassword(password), call.now};
        // Two sign-ups for one address at once: the store keeps the first.
        if (!m_repo.createUser(user)) {
            throw Refusal{409, Text::EmailTaken, "email"};
        }
        return ApiReply{201, startSession(user, device)};
    } catch (const Refusal&) {
        // A refusal keeps its place in the count. Giving it back for a taken address would let a
        // client try addresses without limit.
        throw;
    } catch (...) {
        // Any other failure is not the client's doing, so the place is given back, with the same
        // client and time it was taken with.
        m_registrations.release(client, call.now);
        throw;
    }
}

ApiReply VaultService::checkSession(Call& call) {
    const auto user = m_repo.findUserById(call.userId());
    // The session can outlive its account; the answer is then the same as for no session at all.
    if (!user) {
        throw Refusal{401, Text::SignInRequired, {}};
    }
    Json answer = Json::object();
    answer["user"] = userJson(*user);
    return ApiReply{200, std::move(answer)};
}

ApiReply VaultService::logout(Call& call) {
    // Deleted before the channels are closed: in the other order the token could still open a new
    // channel between the two steps.
    m_repo.deleteSession(call.session.tokenHash);
    // A channel opened with this token must not go on hearing changes after the sign-out.
    try {
        m_live.closeSession(call.session.tokenHash);
    } catch (const std::exception& e) {
        // The session is already gone, so the sign-out counts as done even when the channels could
        // not be told.
        logLine(std::string("closing the channels of a signed-out session failed: ") + e.what());
    }
    return emptyReply();
}

// A bad session, a vault out of reach and a failing store all refuse the channel, and only the
// last is logged. The grant carries the token hash because closeSession() finds a session's
// channels by it.
std::optional<ChannelGrant> VaultService::authorizeChannel(const std::string& vaultId,
                                                           const std::optional<std::string>& bearerToken,
                                                           const std::string& deviceHash) {
    try {
        const auto session = validSession(bearerToken, deviceHash);
        if (!session || vaultAccess(vaultId, session->userId).access == Access::None) {
            return std::nullopt;
        }
        return ChannelGrant{session->userId, session->tokenHash, session->expiresAt};
    } catch (const std::exception& e) {
        logLine(std::string("channel check failed: ") + e.what());
        return std::nullopt;
    }
}

std::optional<VaultSync> VaultService::syncState(const std::string& vaultId) {
    try {
        // Vault, entries and event number come from one call; read one by one, a change could fall
        // between them and the number would not fit the data.
        const auto snapshot = m_repo.vaultSnapshot(vaultId);
        if (!snapshot) {
            return std::nullopt;
        }
        VaultSync sync;
        // icon and passwordHash are left out: a member has his own, and this method is not told
        // whom the state is for.
        sync.data["name"] = snapshot->vault.name;
        sync.data["share"] = snapshot->vault.share;
        sync.data["entries"] = entriesJson(snapshot->entries);
        sync.seq = snapshot->eventSeq;
        return sync;
    } catch (const std::exception& e) {
        logLine(std::string("sync data failed: ") + e.what());
        return std::nullopt;
    }
}

StoredEvents VaultService::eventsAfter(const std::string& vaultId, std::uint64_t after) {
    StoredEvents out;
    try {
        // No list means that the vault is gone, while an empty list means that nothing happened
        // since `after` and still ends as Read.
        const auto stored = m_repo.eventsAfter(vaultId, after);
        if (!stored) {
            out.state = StoredEvents::State::VaultGone;
            return out;
        }
        out.events.reserve(stored->size());
        for (const auto& event : *stored) {
            auto data = protocol::parseJsonText(event.data);
            if (!data || !data->is_object()) {
                logLine("a stored live event is no JSON object");
                // One unreadable event gives up the whole answer, since a list without it would
                // hide a missed change from the caller.
                return StoredEvents{};
            }
            out.events.push_back(
                LiveEvent{vaultId, event.name, std::move(*data), event.originTokenHash, event.at, event.seq});
        }
        out.state = StoredEvents::State::Read;
    } catch (const std::exception& e) {
        logLine(std::string("reading live events failed: ") + e.what());
        // The error may have come halfway through, so the events gathered so far are thrown away
        // with the state.
        out = StoredEvents{};
    }
    return out;
}

bool VaultService::healthy() {
    try {
        m_repo.ping();
        return true;
    } catch (const std::exception& e) {
        logLine(std::string("health check: the store does not answer: ") + e.what());
        return false;
    }
}

// Passes on only the vault and the event number, no data. Unlike publish(), this method and the
// two below catch nothing, so an exception from the publisher reaches their caller.
void VaultService::vaultChanged(const std::string& vaultId, std::uint64_t seq) {
    m_live.catchUp(vaultId, seq);
}

// The same closing as in logout(), but the stored session is not touched here.
void VaultService::sessionEnded(const std::string& tokenHash) {
    m_live.closeSession(tokenHash);
}

// With no vault or number given, it cannot ask for one vault's events as vaultChanged() does, so
// the resync covers all.
void VaultService::heardAgain() {
    m_live.resyncAll();
}

} // namespace tessaly::service
