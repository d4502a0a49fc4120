#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaly::service {

// Plain values as the handlers see them; the store encrypts entry secrets at rest.
struct User {
    std::string id;             // random UUID
    std::string email;          // lower case
    std::string passwordHash;   // Argon2id encoded form
    std::int64_t createdAt = 0; // ms since the epoch
};

struct Session {
    std::string tokenHash; // hex SHA-256 of the bearer token; the token itself is never stored
    std::string userId;
    std::string deviceHash; // X-Device-ID-HASH the token was issued for
    std::int64_t expiresAt = 0;
};

struct VaultRecord {
    std::string id;
    std::string ownerId;
    std::string name;
    std::string icon;
    std::string passwordHash; // bcrypt $2b$; empty when the vault has no access password
    std::int64_t createdAt = 0;
    bool share = false;

    bool operator==(const VaultRecord&) const = default;
};

struct EntryRecord {
    std::string id;
    std::string vaultId;
    std::string name;
    std::string username;
    std::string password;
    std::string url;
    std::string notes;
    std::int64_t createdAt = 0;
};

struct Membership {
    std::string id; // shareId as the member sees it
    std::string vaultId;
    std::string userId;
    std::string icon;         // the member's own icon for the vault
    std::string passwordHash; // the member's own access password (bcrypt), empty when none
    std::int64_t joinedAt = 0;

    bool operator==(const Membership&) const = default;
};

struct SharePassword {
    std::string value;
    std::int64_t expiresAt = 0;
};

enum class JoinOutcome { Joined, WrongSharePassword, AlreadyMember };

// A change's live event, stored in the same transaction as the change, so that the live channels
// of every instance sharing the store learn of it from the store. `data` is the caller's text; the
// store keeps it sealed and never reads it.
struct VaultEvent {
    std::uint64_t seq = 0; // the vault's event number: 1, 2, ... in the order the changes were stored
    std::string name;      // empty: the change makes no event
    std::string data;
    std::string originTokenHash;
    std::int64_t at = 0; // ms since the epoch
};

// A vault as its live channels are told it when they open: its record and entries at one moment,
// and the number of the last event stored by then.
struct VaultSnapshot {
    VaultRecord vault;
    std::vector<EntryRecord> entries;
    std::uint64_t eventSeq = 0;
};

// Small records that every instance sharing the store counts in (sign-in attempts,
// registrations per address). An update reads and writes its records as one step that no other
// update of the same records interleaves with, whichever instance makes it.
class CounterStore {
public:
    struct Record {
        std::string value;          // empty: none
        std::int64_t expiresAt = 0; // ms since the epoch; from then on it reads as none
    };
    virtual ~CounterStore() = default;
    // Calls `change` with the records of `keys` (in that order) as they are at `now`, and keeps
    // what it leaves in them; a record left empty is removed.
    virtual void update(const std::vector<std::string>& keys, std::int64_t now,
                        const std::function<void(std::vector<Record>&)>& change) = 0;
};

// The counters of a store that only one process uses, held in its memory.
std::unique_ptr<CounterStore> makeMemoryCounterStore();

// Told of what any instance sharing the store has changed. Calls come from a thread of the
// store's own, one at a time.
class ChangeListener {
public:
    virtual ~ChangeListener() = default;
    // The vault has events up to `seq`, or, when it has been deleted, is gone.
    virtual void vaultChanged(const std::string& vaultId, std::uint64_t seq) = 0;
    // The session has been signed out.
    virtual void sessionEnded(const std::string& tokenHash) = 0;
    // The store can be heard again after a time in which changes may have gone unheard; also
    // called when it is first heard.
    virtual void heardAgain() = 0;
};

// Ends the telling when destroyed.
class ChangeWatch {
public:
    virtual ~ChangeWatch() = default;
};

// An entry as listings hand it out: its values and the text a listing sends for it, made once when
// the entry is read from the database or changed, so that a listing copies text instead of
// building it.
struct ListedEntry {
    EntryRecord record;
    std::string json; // the entry's record as the listing writes it, made by an EntryTextMaker
};

using ListedEntryPtr = std::shared_ptr<const ListedEntry>;

// Makes an entry's listing text. The store keeps the text beside the entry without reading it;
// what it holds is the caller's business. Throws to refuse an entry whose text cannot be made,
// which the store does before it stores anything.
using EntryTextMaker = std::function<std::string(const EntryRecord&)>;

// The entry with its text; without a maker the text is empty.
ListedEntryPtr makeListedEntry(EntryRecord entry, const EntryTextMaker& text);

// An immutable, shareable list: listings hand out the same decrypted entries to many readers
// without copying them, and a changed list shares its unchanged entries with the one before.
using EntryList = std::shared_ptr<const std::vector<ListedEntryPtr>>;

// The records of a list's entries, in its order.
std::vector<EntryRecord> entryRecords(const EntryList& list);

// A stored value that fails its authentication check (altered, moved to another row, or under
// another key). Reads throw it rather than hand out or silently drop the value; the message
// names the record and field, never a value.
class CorruptRecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StoreOptions {
    // Where the data key lives; empty: data.key in the data folder.
    std::filesystem::path dataKeyFile;
    // The key is a credential the service manager passes: who may read it is its business.
    bool dataKeyFromServiceManager = false;
    // Decrypted entries kept for listings and syncs, in bytes.
    std::size_t entryCacheBytes = 64 * 1024 * 1024;
    // The text each listed entry carries; see EntryTextMaker.
    EntryTextMaker entryText;
};

namespace detail {

// One schema step: `sql` takes the schema from version - 1 to `version`.
struct Migration {
    int version;
    std::string_view sql;
};

} // namespace detail

// Everything the service keeps. Implementations are safe to call from several threads.
class Repository {
public:
    virtual ~Repository() = default;

    // Users; createUser returns false when the e-mail address is taken.
    virtual bool createUser(const User& user) = 0;
    virtual std::optional<User> findUserByEmail(const std::string& email) = 0;
    virtual std::optional<User> findUserById(const std::string& id) = 0;

    virtual void createSession(const Session& session) = 0;
    virtual std::optional<Session> findSession(const std::string& tokenHash) = 0;
    virtual void deleteSession(const std::string& tokenHash) = 0;
    virtual void deleteExpiredSessions(std::int64_t now) = 0;

    // Devices (by device hash) that have signed in to an account: while the account is under
    // attack, they still may. Remembering one forgets the user's devices unseen since `forgetBefore`.
    virtual void rememberDevice(const std::string& userId, const std::string& deviceHash, std::int64_t now,
                                std::int64_t forgetBefore) = 0;
    virtual bool isKnownDevice(const std::string& userId, const std::string& deviceHash,
                               std::int64_t since) = 0;

    virtual void createVault(const VaultRecord& vault) = 0;
    virtual std::optional<VaultRecord> findVault(const std::string& id) = 0;
    // Updates name, icon, passwordHash and share, and stores `event` with the change (see the
    // entry changes below); returns its number.
    virtual std::uint64_t updateVault(const VaultRecord& vault, const VaultEvent& event) = 0;
    void updateVault(const VaultRecord& vault) { updateVault(vault, VaultEvent{}); }
    // Removes the vault with its entries, memberships, share password and events.
    virtual void deleteVault(const std::string& id) = 0;
    virtual std::vector<VaultRecord> listOwnedVaults(const std::string& userId) = 0;
    // For quotas: the vaults a user owns, and the entries in them (added by anyone).
    virtual std::size_t countOwnedVaults(const std::string& userId) = 0;
    virtual std::size_t countOwnedEntries(const std::string& userId) = 0;
    // The caller's memberships with the vaults they belong to, oldest join first.
    virtual std::vector<std::pair<Membership, VaultRecord>> listMemberships(const std::string& userId) = 0;
    virtual std::optional<Membership> findMembership(const std::string& vaultId,
                                                     const std::string& userId) = 0;

    // Entries in creation order; by default the records of listEntriesForVaults' list.
    virtual std::vector<EntryRecord> listEntries(const std::string& vaultId);
    // The entries of several vaults at once, each list in creation order; every requested id is
    // a key of the answer (an unknown vault has an empty list).
    virtual std::unordered_map<std::string, EntryList>
    listEntriesForVaults(const std::vector<std::string>& vaultIds) = 0;
    // Entry changes, each storing `event` (unless its name is empty) in the same transaction
    // under the vault's next event number, which it returns (0: no event stored, or nothing
    // changed). Changes to one vault get their numbers in the order they commit, whichever
    // instance makes them.
    virtual std::uint64_t addEntry(const EntryRecord& entry, const VaultEvent& event) = 0;
    void addEntry(const EntryRecord& entry) { addEntry(entry, VaultEvent{}); }
    virtual std::optional<EntryRecord> findEntry(const std::string& vaultId, const std::string& entryId) = 0;
    virtual std::uint64_t updateEntry(const EntryRecord& entry, const VaultEvent& event) = 0;
    void updateEntry(const EntryRecord& entry) { updateEntry(entry, VaultEvent{}); }
    virtual std::uint64_t deleteEntry(const std::string& vaultId, const std::string& entryId,
                                      const VaultEvent& event) = 0;
    void deleteEntry(const std::string& vaultId, const std::string& entryId) {
        deleteEntry(vaultId, entryId, VaultEvent{});
    }

    // The vault, its entries and its last event number, read at one moment.
    virtual std::optional<VaultSnapshot> vaultSnapshot(const std::string& vaultId) = 0;
    // The vault's stored events numbered above `after`, in order; nullopt when the vault is gone.
    // Events are kept for a while (eventRetentionMs), so a list that does not begin at
    // `after` + 1 has lost its first ones.
    virtual std::optional<std::vector<VaultEvent>> eventsAfter(const std::string& vaultId,
                                                               std::uint64_t after) = 0;
    static constexpr std::int64_t eventRetentionMs = 10 * 60 * 1000;

    // Asks the store something trivial; throws when it does not answer.
    virtual void ping() = 0;

    // The rate-limit counters, shared by every instance that shares the store.
    virtual CounterStore& counters() = 0;
    // Starts telling `listener` of changes made through other instances sharing the store; the
    // telling ends with the returned handle. Null where no other instance can share the store.
    virtual std::unique_ptr<ChangeWatch> watchChanges(ChangeListener& listener);

    virtual std::optional<SharePassword> findSharePassword(const std::string& vaultId) = 0;
    virtual void setSharePassword(const std::string& vaultId, const SharePassword& password) = 0;
    virtual void clearSharePassword(const std::string& vaultId) = 0;

    // In one transaction: checks that `sharePassword` is the vault's current, unexpired share
    // password and that the user is not yet a member, consumes the password and adds the membership.
    virtual JoinOutcome joinVault(const std::string& vaultId, const std::string& sharePassword,
                                  std::int64_t now, const Membership& membership) = 0;
};

} // namespace tessaly::service
