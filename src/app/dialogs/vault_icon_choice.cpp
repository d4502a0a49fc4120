/*
 * Keeps the chosen icon as an int and turns it into the name to send. A tile press is
 * range-checked first, while chooseIcon takes its value unchecked, the help icon included.
 */
#include "dialogs/vault_icon_choice.h"

#include "models/vault_list_model.h"

#include <storage.h>

namespace tessaly {

void VaultIconChoice::setSelectedIcon(int icon) {
    if (icon < 0 || icon >= static_cast<int>(Storage::vaultIcons().size())) {
        return;
    }
    chooseIcon(Storage::vaultIcons()[static_cast<std::size_t>(icon)]);
}

void VaultIconChoice::chooseIcon(VaultIcon icon) {
    const int value = static_cast<int>(icon);
    if (value != m_selectedIcon) {
        m_selectedIcon = value;
        Q_EMIT selectedIconChanged();
    }
}

QStringList VaultIconChoice::iconGlyphs() {
    QStringList glyphs;
    // The same list that setSelectedIcon indexes, so a tile's position picks the icon its glyph
    // shows.
    for (const VaultIcon icon : Storage::vaultIcons()) {
        glyphs << materialIconName(icon);
    }
    return glyphs;
}

QString VaultIconChoice::iconName() const {
    return hasIcon() ? Storage::iconToName(icon()) : QString();
}

} // namespace tessaly
