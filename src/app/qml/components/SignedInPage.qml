import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaly

// A page of the signed-in part: the top bar, the theme's background, and the style's theme
// colours for everything on the page, its menus and pop-ups included. The window itself does
// not load the style (the sign-in screens draw without it), so the pages carry them here.
Page {
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.background
    Material.foreground: AppTheme.foreground
    header: DefaultAppBar {}
    background: Rectangle { color: AppTheme.background }
}
