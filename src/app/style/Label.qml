import QtQuick
import QtQuick.Templates as T
import Tessaly

T.Label {
    color: AppTheme.bodyText
    linkColor: AppTheme.primary
}
