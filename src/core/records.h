#pragma once

#include "observable.h"

#include "json.h"
#include "secret_wipe.h"

#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tessaly {

// The ten vault icons, in the order of the icon chooser, plus the help icon shown for
// a name that matches none of them.
enum class VaultIcon {
    LockOutline,
    LockOpen,
    LockClock,
    WorkOutline,
    FavoriteBorder,
    SchoolOutlined,
    ShoppingCartOutlined,
    StarBorder,
    WifiLock,
    VpnKey,
    Help,
};

// Thrown by the fromJson conversions when a required key is missing or has the wrong type.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VaultEntry;
using VaultEntryPtr = std::shared_ptr<VaultEntry>;
// Entry lists are replaced, never changed in place: a new list is a new pointer.
using VaultEntryList = std::shared_ptr<const std::vector<VaultEntryPtr>>;

VaultEntryList makeEntryList(std::vector<VaultEntryPtr> entries = {});

// The user name, password and notes are the entry's secrets (notes often hold recovery codes
// and PINs): each text of them is overwritten when the entry lets go of it, so a dropped entry or
// an edited password leaves nothing behind, provided the views and models holding copies went
// first. The name and URL are labels, shown and searched in lists.
class VaultEntry {
public:
    QString id;
    Observable<QString> name;
    Observable<QString> username{QString(), &wipe};
    Observable<QString> password{QString(), &wipe};
    Observable<QString> url;
    Observable<QString> notes{QString(), &wipe};

    static VaultEntryPtr fromJson(const Json& json);
};

class Vault {
public:
    virtual ~Vault() = default;

    QString id;
    QString ownerId;
    Observable<QString> name;
    VaultIcon icon = VaultIcon::Help;
    QString vaultPassword; // bcrypt hash of the access password; empty when there is none
    qint64 createdAt = 0;  // ms since the epoch
    Observable<VaultEntryList> entries{makeEntryList()};
    Observable<bool> share{false};

    static std::shared_ptr<Vault> fromJson(const Json& json);
};

class SharedVault : public Vault {
public:
    QString shareId;
    qint64 joinedAt = 0; // ms since the epoch

    static std::shared_ptr<SharedVault> fromJson(const Json& json);
};

using VaultPtr = std::shared_ptr<Vault>;
using SharedVaultPtr = std::shared_ptr<SharedVault>;
using VaultList = std::shared_ptr<const std::vector<VaultPtr>>;
using SharedVaultList = std::shared_ptr<const std::vector<SharedVaultPtr>>;

VaultList makeVaultList(std::vector<VaultPtr> vaults = {});
SharedVaultList makeSharedVaultList(std::vector<SharedVaultPtr> vaults = {});

} // namespace tessaly
