import QtQuick
import QtQuick.Controls
import Tessaly

// A page of the signed-in part: the top bar over the theme's background.
Page {
    header: DefaultAppBar {}
}
