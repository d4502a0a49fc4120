import QtQuick
import QtQuick.Templates as T
import Tessaly

// A text of several lines in an outline like the fields'; its placeholder shows while it is
// empty.
T.TextArea {
    id: control

    implicitWidth: Math.max(contentWidth + leftPadding + rightPadding,
                            implicitBackgroundWidth + leftInset + rightInset,
                            placeholder.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(contentHeight + topPadding + bottomPadding,
                             implicitBackgroundHeight + topInset + bottomInset,
                             placeholder.implicitHeight + topPadding + bottomPadding)
    padding: 16
    topPadding: 12
    bottomPadding: 12
    font.pixelSize: AppTheme.fieldTextSize
    color: AppTheme.foreground
    selectionColor: AppTheme.primary
    selectedTextColor: AppTheme.onAccent
    placeholderTextColor: AppTheme.mediumLabel
    cursorDelegate: FieldCursor {}
    Accessible.name: placeholderText
    Accessible.readOnly: readOnly

    Text {
        id: placeholder
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        elide: Text.ElideRight
        visible: control.length === 0 && control.preeditText === ""
        Accessible.ignored: true
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: AppTheme.fieldHeight
        radius: AppTheme.inputRadius
        color: AppTheme.inputFilled ? AppTheme.inputFill : "transparent"
        border.width: control.activeFocus ? 2 : AppTheme.inputOutlineWidth
        border.color: control.activeFocus ? AppTheme.primary : AppTheme.inputOutline
    }
}
