import QtQuick
import TessalyStyle
import Tessaly

// A page of the signed-in part: the top bar over the theme's background.
Page {
    header: DefaultAppBar {}
}
