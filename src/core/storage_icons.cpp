/*
 * Maps vault icons to their wire names and back, and lists them for a chooser. One constant table
 * feeds both lookups and the list, so its row order is also the list order.
 */
#include "storage.h"

#include <array>
#include <utility>

namespace tessaly {

namespace {

// The ten icons in chooser order with their names on the wire.
constexpr std::array<std::pair<VaultIcon, const char*>, 10> iconNames{{
    {VaultIcon::LockOutline, "lock_outline"},
    {VaultIcon::LockOpen, "lock_open"},
    {VaultIcon::LockClock, "lock_clock"},
    {VaultIcon::WorkOutline, "work_outline"},
    {VaultIcon::FavoriteBorder, "favorite_border"},
    {VaultIcon::SchoolOutlined, "school_outlined"},
    {VaultIcon::ShoppingCartOutlined, "shopping_cart_outlined"},
    {VaultIcon::StarBorder, "star_border"},
    {VaultIcon::WifiLock, "wifi_lock"},
    {VaultIcon::VpnKey, "vpn_key"},
}};

} // namespace

// Only the input is lowered, so the table's names must stay in lower case; "Lock_Open" finds
// LockOpen.
VaultIcon Storage::iconFromName(const QString& name) {
    const QString lower = name.toLower();
    for (const auto& [icon, wireName] : iconNames) {
        if (lower == QLatin1String(wireName)) {
            return icon;
        }
    }
    // Help has no row in the table: an unknown or empty name ends here, and iconToName(Help) gives
    // an empty string.
    return VaultIcon::Help;
}

QString Storage::iconToName(VaultIcon icon) {
    for (const auto& [known, wireName] : iconNames) {
        if (known == icon) {
            return QString::fromLatin1(wireName);
        }
    }
    return {};
}

// Built on the first call; later calls return a reference to the same list.
const std::vector<VaultIcon>& Storage::vaultIcons() {
    static const std::vector<VaultIcon> icons = [] {
        std::vector<VaultIcon> list;
        for (const auto& entry : iconNames) {
            list.push_back(entry.first);
        }
        return list;
    }();
    return icons;
}

} // namespace tessaly
