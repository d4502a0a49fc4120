/*
 * Carries out the requests on vaults, their entries, sharing and joining for the user in the
 * Call's session. Handlers that work on an existing vault first resolve it through ownedVault,
 * reachableVault or joinableVault, then read the body, and leave by throwing a Refusal when a rule
 * is not met. Entry changes and renames are stored together with their live event under the
 * vault's change lock; the store returns the event's number, which publish takes along. Sharing
 * runs in steps: the owner switches it on and gets a share password with an expiry, checkJoin
 * tells the invited user what joining needs, and join trades the password for a membership.
 */
#include "service/domain/ids.h"
#include "service/domain/input_rules.h"
#include "service/domain/records_json.h"
#include "service/domain/request_fields.h"
#include "service/domain/vault_service.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Vaults, entries, sharing and joining; accounts, sessions and routing are in vault_service.cpp.
namespace tessaly::service {

// The store is read on every call, because the cache is asked with the records as they are now; a
// hit saves only the making of the text.
ApiReply VaultService::listVaults(Call& call) {
    ListingCache::Source source{
        m_repo.listOwnedVaults(call.userId()), m_repo.listMemberships(call.userId()), {}};
    std::vector<std::string> ids;
    ids.reserve(source.owned.size() + source.memberships.size());
    for (const auto& vault : source.owned) {
        ids.push_back(vault.id);
    }
    for (const auto& [membership, vault] : source.memberships) {
        ids.push_back(vault.id);
    }
    const auto entries = m_repo.listEntriesForVaults(ids);
    source.entries.reserve(ids.size());
    // Follows the order of ids, so that entries[i] belongs to ids[i]: with two owned vaults and
    // one joined, index 2 is the joined one. A vault missing from the map gets a null pointer to
    // hold its place; skipping it would shift those after it.
    for (const auto& id : ids) {
        const auto found = entries.find(id);
        source.entries.push_back(found != entries.end() ? found->second : nullptr);
    }
    // Megabytes for an account with many entries: written as text from the entries' cached
    // texts, and made again only when something in it has changed.
    ApiReply reply;
    reply.text = m_listings.find(call.userId(), source);
    if (!reply.text) {
        reply.text =
            std::make_shared<const std::string>(vaultListingText(source.owned, source.memberships, entries));
        // Gives source away, so it has to come after vaultListingText, which still reads the
        // vaults and memberships in it.
        m_listings.put(call.userId(), std::move(source), reply.text);
    }
    return reply;
}

// The name is trimmed before it is checked, so one made of blanks counts as missing and blanks
// around it do not count towards the length. An icon is required here, whereas patchVault takes an
// empty one as "keep the old".
ApiReply VaultService::createVault(Call& call) {
    const std::string name = trimmed(textField(call.body(), "name"));
    if (name.empty()) {
        throw Refusal{400, Text::VaultNameMissing, "name"};
    }
    requireLength(name, maxVaultNameLength, "name");
    const std::string icon = iconField(call.body());
    if (icon.empty()) {
        throw Refusal{400, Text::IconInvalid, "icon"};
    }
    const std::string password = textField(call.body(), "password");
    // Parallel creations may pass the check together: the quota is a bound, not an exact count.
    if (m_repo.countOwnedVaults(call.userId()) >= m_limits.vaultsPerAccount) {
        // With the default of 1000, an owner of 999 vaults gets one more and an owner of 1000 is
        // refused.
        throw Refusal{403, Text::VaultQuota, {}, m_limits.vaultsPerAccount};
    }
    // An empty hash stands for "no password"; checkJoin and join rely on this to decide whether a
    // new member must set one.
    const VaultRecord vault{newUuid(),
                            call.userId(),
                            name,
                            icon,
                            password.empty() ? std::string() : vaultPasswordHashField(password, "password"),
                            call.now,
                            false};
    m_repo.createVault(vault);
    return ApiReply{201, vaultJson(vault, {})};
}

// The name has to be sent with every patch, even when only the icon or the password is to change;
// an empty icon or password leaves the stored one.
ApiReply VaultService::patchVault(Call& call) {
    VaultRecord vault = ownedVault(call);
    const std::string name = trimmed(textField(call.body(), "name"));
    if (name.empty()) {
        throw Refusal{400, Text::VaultNameMissing, "name"};
    }
    requireLength(name, maxVaultNameLength, "name");
    const std::string icon = iconField(call.body());
    const std::string password = textField(call.body(), "password");
    const bool removePassword = boolField(call.body(), "remove_password", false);

    // Compared before the new name overwrites the old one; afterwards the two would be equal and
    // no rename would be announced.
    const bool renamed = vault.name != name;
    vault.name = name;
    if (!icon.empty()) {
        vault.icon = icon;
    }
    // Removal wins: a password sent together with remove_password is ignored.
    if (removePassword) {
        vault.passwordHash.clear();
    } else if (!password.empty()) {
        vault.passwordHash = vaultPasswordHashField(password, "password");
    }
    Json event = Json::object();
    event["value"] = vault.name;
    const std::lock_guard lock(changeLock(vault.id));
    // Only a rename has a live event. A new icon or password alone is stored with an empty
    // VaultEvent, and nothing is published.
    const std::uint64_t seq =
        m_repo.updateVault(vault, renamed ? liveEvent(call, "name", event) : VaultEvent{});
    if (renamed) {
        publish(call, vault.id, "name", std::move(event), seq);
    }
    Json answer = Json::object();
    answer["name"] = vault.name;
    answer["password"] = vault.passwordHash.empty() ? Json(nullptr) : Json(vault.passwordHash);
    answer["icon"] = vault.icon;
    return ApiReply{200, std::move(answer)};
}

ApiReply VaultService::deleteVault(Call& call) {
    const VaultRecord vault = ownedVault(call);
    m_repo.deleteVault(vault.id);
    // Comes after the deletion, so if the store throws, the channels are left open.
    m_live.closeVault(vault.id);
    return ApiReply{200, Json::object()};
}

ApiReply VaultService::addEntry(Call& call) {
    const VaultRecord vault = reachableVault(call);
    EntryRecord entry;
    entry.name = limitedTextField(call.body(), "name", maxEntryNameLength);
    entry.username = limitedTextField(call.body(), "username", maxEntryUsernameLength);
    entry.password = limitedTextField(call.body(), "password", maxEntryPasswordLength);
    entry.url = withoutRemovalMarker(limitedTextField(call.body(), "url", maxEntryUrlLength));
    entry.notes = withoutRemovalMarker(limitedTextField(call.body(), "notes", maxEntryNotesLength));
    // Blanks alone do not count as a name or username, but the trimmed text is only used for the
    // test: " Mail " is stored with its blanks.
    if (trimmed(entry.name).empty()) {
        throw Refusal{400, Text::EntryNameMissing, "name"};
    }
    if (trimmed(entry.username).empty()) {
        throw Refusal{400, Text::EntryUsernameMissing, "username"};
    }
    // The vault's owner's quota, whoever adds the entry; a bound, as for vaults.
    if (m_repo.countOwnedEntries(vault.ownerId) >= m_limits.entriesPerAccount) {
        throw Refusal{403, Text::EntryQuota, {}, m_limits.entriesPerAccount};
    }
    entry.id = newUuid();
    entry.vaultId = vault.id;
    entry.createdAt = call.now;
    // Built once the id and creation time are set, since this JSON is both the live event and the
    // reply.
    Json event = entryJson(entry);
    const std::lock_guard lock(changeLock(vault.id));
    const std::uint64_t seq = m_repo.addEntry(entry, liveEvent(call, "entry-add", event));
    // The event is copied here, not moved, because the reply below still needs it.
    publish(call, vault.id, "entry-add", event, seq);
    return ApiReply{201, std::move(event)};
}

ApiReply VaultService::patchEntry(Call& call) {
    const VaultRecord vault = reachableVault(call);
    const std::string name = limitedTextField(call.body(), "name", maxEntryNameLength);
    const std::string username = limitedTextField(call.body(), "username", maxEntryUsernameLength);
    const std::string password = limitedTextField(call.body(), "password", maxEntryPasswordLength);
    const std::string url = limitedTextField(call.body(), "url", maxEntryUrlLength);
    const std::string notes = limitedTextField(call.body(), "notes", maxEntryNotesLength);
    // Taken before the entry is read, because the whole record is written back. If one call
    // changes the name and another the url, the second must start from the first one's result, or
    // it would restore the old name.
    const std::lock_guard lock(changeLock(vault.id));
    auto found = m_repo.findEntry(vault.id, call.entryId);
    if (!found) {
        throw Refusal{404, Text::EntryNotFound, {}};
    }
    // The empty text leaves a field as it is; only url and notes can be emptied, by the marker.
    EntryRecord entry = *found;
    if (!name.empty()) {
        entry.name = name;
    }
    if (!username.empty()) {
        entry.username = username;
    }
    if (!password.empty()) {
        entry.password = password;
    }
    // Tests the text as sent: "%remove%" is not empty, so it gets in here and the url ends up
    // empty, while an empty text keeps the old url. The same goes for notes.
    if (!url.empty()) {
        entry.url = withoutRemovalMarker(url);
    }
    if (!notes.empty()) {
        entry.notes = withoutRemovalMarker(notes);
    }
    Json answer = Json::object();
    answer["name"] = entry.name;
    answer["username"] = entry.username;
    answer["password"] = entry.password;
    answer["url"] = entry.url;
    answer["notes"] = entry.notes;
    const bool changed = entry.name != found->name || entry.username != found->username ||
                         entry.password != found->password || entry.url != found->url ||
                         entry.notes != found->notes;
    // A patch that repeats the stored values writes and announces nothing, yet is answered like
    // any other. When something did change, the event carries the id and all five fields, not just
    // the changed ones.
    if (changed) {
        Json data = Json::object();
        data["id"] = entry.id;
        data.update(answer);
        const std::uint64_t seq = m_repo.updateEntry(entry, liveEvent(call, "entry-update", data));
        publish(call, vault.id, "entry-update", std::move(data), seq);
    }
    return ApiReply{200, std::move(answer)};
}

ApiReply VaultService::deleteEntry(Call& call) {
    const VaultRecord vault = reachableVault(call);
    const std::lock_guard lock(changeLock(vault.id));
    // Checked under the lock, so of two deletions of one entry arriving here together, the second
    // gets the 404 and does not announce the entry's end again.
    if (!m_repo.findEntry(vault.id, call.entryId)) {
        throw Refusal{404, Text::EntryNotFound, {}};
    }
    Json data = Json::object();
    data["id"] = call.entryId;
    const std::uint64_t seq =
        m_repo.deleteEntry(vault.id, call.entryId, liveEvent(call, "entry-delete", data));
    publish(call, vault.id, "entry-delete", std::move(data), seq);
    return ApiReply{200, Json::object()};
}

SharePassword VaultService::freshSharePassword(const std::string& vaultId) {
    // The lifetime runs from the clock's reading now, not from call.now. With the default of
    // 600,000 ms, a password made at 1,000,000 expires at 1,600,000.
    const SharePassword password{newSharePassword(), m_clock() + m_limits.sharePasswordLifetimeMs};
    m_repo.setSharePassword(vaultId, password);
    return password;
}

// Only reads: unlike putShare, it makes no new password when the stored one has expired.
ApiReply VaultService::shareState(Call& call) {
    const VaultRecord vault = ownedVault(call);
    return ApiReply{200, sharingStateJson(vault, m_repo.findSharePassword(vault.id), call.now)};
}

// May be repeated: sending share as true again returns the current share password while it is
// valid, and makes a new one only if there is none or it has expired. The vault is written only
// when the flag really changes.
ApiReply VaultService::putShare(Call& call) {
    VaultRecord vault = ownedVault(call);
    const auto it = call.body().find("share");
    // Must be a JSON boolean; 1 or "true" is refused, not converted.
    if (it == call.body().end() || !it->is_boolean()) {
        throw Refusal{400, Text::FieldInvalid, "share"};
    }
    const bool share = it->get<bool>();
    std::optional<SharePassword> password;
    if (vault.share != share) {
        vault.share = share;
        m_repo.updateVault(vault);
    }
    if (share) {
        password = m_repo.findSharePassword(vault.id);
        // A password whose expiry equals the current time has already expired; join draws the line
        // at the same point.
        if (!password || password->expiresAt <= call.now) {
            password = freshSharePassword(vault.id);
        }
    } else {
        // Nobody can join an unshared vault, so its share password goes with it.
        m_repo.clearSharePassword(vault.id);
    }
    return ApiReply{200, sharingStateJson(vault, password, call.now)};
}

// Makes a new password even while the current one is still valid, which putShare does not. It is
// refused with sharing off, when joinableVault would turn everyone away anyway.
ApiReply VaultService::replaceSharePassword(Call& call) {
    const VaultRecord vault = ownedVault(call);
    if (!vault.share) {
        throw Refusal{400, Text::SharingOff, {}};
    }
    return ApiReply{200, sharingStateJson(vault, freshSharePassword(vault.id), call.now)};
}

// Leaves the vault marked as shared: checkJoin still answers for its code, but join refuses until
// a new share password is made.
ApiReply VaultService::deleteSharePassword(Call& call) {
    const VaultRecord vault = ownedVault(call);
    m_repo.clearSharePassword(vault.id);
    return ApiReply{200, sharingStateJson(vault, std::nullopt, call.now)};
}

// "No such vault" and "not shared" read the same, so a code tells a stranger nothing more.
VaultRecord VaultService::joinableVault(const Call& call) {
    // call.vaultId holds the join code here, and it is looked up directly as a vault id.
    auto vault = m_repo.findVault(call.vaultId);
    if (!vault || !vault->share) {
        throw Refusal{404, Text::JoinCodeUnknown, "joinCode"};
    }
    if (vault->ownerId == call.userId()) {
        throw Refusal{400, Text::JoinOwnVault, "joinCode"};
    }
    if (m_repo.findMembership(vault->id, call.userId())) {
        throw Refusal{409, Text::JoinAlreadyMember, "joinCode"};
    }
    return std::move(*vault);
}

// Changes nothing and does not ask for the share password. It reports whether join will insist on
// an own password, and the icon join falls back on if none is chosen.
ApiReply VaultService::checkJoin(Call& call) {
    const VaultRecord vault = joinableVault(call);
    Json answer = Json::object();
    answer["own_password_required"] = !vault.passwordHash.empty();
    answer["icon"] = vault.icon;
    return ApiReply{200, std::move(answer)};
}

ApiReply VaultService::join(Call& call) {
    const VaultRecord vault = joinableVault(call);
    const std::string sharePassword =
        limitedTextField(call.body(), "singleuse_password", maxSharePasswordLength);
    // Despite its name the field carries the typed password; only its hash is kept.
    const std::string ownPassword =
        limitedTextField(call.body(), "vault_password_hash", maxVaultPasswordLength, "own_password");
    std::string icon = iconField(call.body());

    const auto current = m_repo.findSharePassword(vault.id);
    // A missing, expired or mistyped share password gets the same refusal. This comes before the
    // own password is looked at, so a failed attempt never reaches the hashing below.
    if (sharePassword.empty() || !current || current->expiresAt <= call.now ||
        !sameSecret(sharePassword, current->value)) {
        throw Refusal{400, Text::SharePasswordWrong, "singleuse_password"};
    }
    if (!vault.passwordHash.empty() && ownPassword.empty()) {
        throw Refusal{400, Text::OwnPasswordMissing, "own_password"};
    }
    if (icon.empty()) {
        icon = vault.icon;
    }
    // The member's icon and password hash belong to the membership; the vault's own stay as they
    // are. An own password is kept even if the vault has none.
    const Membership membership{newUuid(),
                                vault.id,
                                call.userId(),
                                icon,
                                ownPassword.empty() ? std::string()
                                                    : vaultPasswordHashField(ownPassword, "own_password"),
                                call.now};
    // The store checks the share password again and consumes it in the same step, so of two
    // joins racing with one password only one gets in.
    switch (m_repo.joinVault(vault.id, sharePassword, call.now, membership)) {
    case JoinOutcome::Joined:
        return ApiReply{201, Json::object()};
    // Possible despite the check above, when the password was used up or replaced in between.
    case JoinOutcome::WrongSharePassword:
        throw Refusal{400, Text::SharePasswordWrong, "singleuse_password"};
    case JoinOutcome::AlreadyMember:
        throw Refusal{409, Text::JoinAlreadyMember, "joinCode"};
    }
    // Reached only if the store returns a value outside the three outcomes.
    throw Refusal{500, Text::InternalError, {}};
}

} // namespace tessaly::service
