import QtQuick
import QtQuick.Templates as T
import Tessaly

// An outlined field. Its placeholder is its label: inside the field while it is empty, then
// floating at the top of the outline once it has the focus or a text, so a filled field stays
// labelled. `iconName` puts a glyph of the icon font in front; `errorText` shows under the
// outline in the error colour. A `password` field is masked until `revealed` and has a
// show/hide button at its end, which asks for the other state with revealToggled().
T.TextField {
    id: control

    property string iconName
    property string errorText
    property bool password: false
    property bool revealed: false
    readonly property bool masked: password && !revealed
    // The parts a screen names for its tests: the error line and the show/hide button.
    readonly property alias errorLabel: error
    readonly property alias revealButton: eye

    signal revealToggled()

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    // The error line sits under the outline, inside the control's own height.
    bottomInset: error.visible ? error.height + 4 : 0
    topPadding: placeholderText !== "" ? 24 : 8
    bottomPadding: 8 + bottomInset
    leftPadding: iconName !== "" ? 48 : 16
    rightPadding: password ? 52 : 16
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: AppTheme.fieldTextSize
    color: AppTheme.foreground
    selectionColor: AppTheme.primary
    selectedTextColor: AppTheme.onAccent
    placeholderTextColor: AppTheme.mediumLabel
    cursorDelegate: FieldCursor {}
    selectByMouse: true
    echoMode: masked ? TextInput.Password : TextInput.Normal
    passwordCharacter: "•"
    inputMethodHints: password ? Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                               : Qt.ImhNoAutoUppercase

    // The label names the field; a masked field still has its name (see field_accessibility).
    Accessible.name: placeholderText
    Accessible.description: errorText
    Accessible.passwordEdit: echoMode !== TextInput.Normal
    Accessible.readOnly: readOnly

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: AppTheme.fieldHeight
        radius: AppTheme.inputRadius
        color: AppTheme.inputFilled ? AppTheme.inputFill : "transparent"
        border.width: control.activeFocus ? 2 : AppTheme.inputOutlineWidth
        border.color: control.errorText !== "" ? AppTheme.errorAccent
                    : control.activeFocus ? AppTheme.primary : AppTheme.inputOutline
    }

    Text {
        readonly property bool raised: control.activeFocus || control.length > 0 || control.preeditText !== ""
        x: control.leftPadding
        y: raised ? 6 : (control.height - control.bottomInset - height) / 2
        width: control.width - control.leftPadding - control.rightPadding
        text: control.placeholderText
        font.pixelSize: raised ? AppTheme.smallTextSize : AppTheme.fieldTextSize
        elide: Text.ElideRight
        color: control.errorText !== "" ? AppTheme.errorAccent
             : control.activeFocus ? AppTheme.primary : control.placeholderTextColor
        Accessible.ignored: true
    }

    MaterialIcon {
        x: 14
        y: (control.height - control.bottomInset - height) / 2
        visible: control.iconName !== ""
        name: control.iconName
        color: control.errorText !== "" ? AppTheme.errorAccent : AppTheme.mediumLabel
    }

    ToolButton {
        id: eye
        x: control.width - width - 4
        y: (control.height - control.bottomInset - height) / 2
        width: 44
        height: 44
        visible: control.password
        // Reachable with Tab, but a click leaves the focus in the field.
        focusPolicy: Qt.TabFocus
        // Named for what it does; its checked state tells whether the text is shown.
        text: Tr.t("tooltip_show_password")
        icon.name: control.revealed ? "visibility" : "visibility_off"
        Accessible.checkable: true
        Accessible.checked: control.revealed
        ToolTip.visible: hovered
        ToolTip.text: control.revealed ? Tr.t("tooltip_hide_password") : Tr.t("tooltip_show_password")
        onClicked: control.revealToggled()
    }

    // What a password field holds and shows is overwritten before the memory is given back.
    SecretTextKeeper {
        field: control
        enabled: control.password
    }

    Text {
        id: error
        x: 12
        y: control.height - height
        width: control.width - 12
        visible: control.errorText !== ""
        text: control.errorText
        color: AppTheme.errorAccent
        font.pixelSize: AppTheme.smallTextSize
        wrapMode: Text.Wrap
    }
}
