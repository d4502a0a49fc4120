#pragma once

#include "dialogs/dialog_controller.h"

#include <QStringList>
#include <records.h>

namespace tessaly {

// A dialog that lets the person choose one of the ten vault icons. The choice is a VaultIcon
// value: 0 to 9 are the chooser's tiles in their order (the enum follows the icon table), `help` stands for a
// stored name outside the set (no tile is marked), and `none` means nothing is chosen yet.
class VaultIconChoice : public DialogController {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int selectedIcon READ selectedIcon WRITE setSelectedIcon NOTIFY selectedIconChanged)
    // The icon font's glyph of each tile, in the chooser's order.
    Q_PROPERTY(QStringList iconGlyphs READ iconGlyphs CONSTANT)
public:
    static constexpr int none = -1;
    static constexpr int help = static_cast<int>(VaultIcon::Help);

    using DialogController::DialogController;

    int selectedIcon() const { return m_selectedIcon; }
    // A tile's value; anything else is ignored (the help value is only ever set from a record).
    void setSelectedIcon(int icon);
    static QStringList iconGlyphs();

Q_SIGNALS:
    void selectedIconChanged();

protected:
    // A tile or the help icon; false while nothing is chosen.
    bool hasIcon() const { return m_selectedIcon != none; }
    VaultIcon icon() const { return static_cast<VaultIcon>(m_selectedIcon); }
    // The wire name of the choice: empty for none and for the help icon.
    QString iconName() const;
    void chooseIcon(VaultIcon icon);

private:
    int m_selectedIcon = none;
};

} // namespace tessaly
