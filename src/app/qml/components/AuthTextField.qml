import QtQuick
import QtQuick.Templates as T
import Tessaly

// A field of the sign-in forms: an outlined input with a leading icon, for passwords a
// show/hide eye at its end, and the field's error text under it. As wide as its parent.
// On the template, drawn here, so the sign-in screens do not load the controls style.
Column {
    id: root
    width: parent ? parent.width : implicitWidth

    property alias text: input.text
    property alias input: input
    property string label
    property string iconName
    property string errorText
    property bool password: false
    // Only for password fields: shown in clear instead of masked.
    property bool shown: false
    property string inputName
    property string toggleName
    property string errorName

    signal toggleRequested()
    signal accepted()

    spacing: 4

    T.TextField {
        id: input
        readonly property bool masked: root.password && !root.shown
        objectName: root.inputName
        width: root.width
        implicitWidth: implicitBackgroundWidth + leftInset + rightInset
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                 contentHeight + topPadding + bottomPadding)
        verticalAlignment: TextInput.AlignVCenter
        selectionColor: AppTheme.primary
        selectedTextColor: "white"
        cursorDelegate: FieldCursor {}
        focus: true
        // The label floats to the top of the field once it has the focus or a text, so the
        // field stays labelled while it is filled.
        placeholderText: ""
        topPadding: 24
        bottomPadding: 8
        echoMode: masked ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: root.password ? Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                        : Qt.ImhNoAutoUppercase
        leftPadding: 48
        rightPadding: root.password ? 52 : 16
        font.pixelSize: 16
        color: AppTheme.dark ? "white" : "black"
        selectByMouse: true
        Accessible.name: root.label
        // Qt reports no name for a password edit, so a masked field carries its label here.
        Accessible.description: (masked ? [root.label, root.errorText] : [root.errorText])
                                .filter(function (part) { return part !== "" }).join(". ")
        Accessible.passwordEdit: masked
        onAccepted: root.accepted()

        background: Rectangle {
            implicitHeight: 58
            radius: AppTheme.inputRadius
            color: AppTheme.inputFilled ? AppTheme.inputFill : "transparent"
            border.width: input.activeFocus ? 2 : AppTheme.inputOutlineWidth
            border.color: root.errorText !== "" ? AppTheme.errorAccent
                        : input.activeFocus ? AppTheme.primary : AppTheme.inputOutline
        }

        Text {
            id: floatingLabel
            readonly property bool raised: input.activeFocus || input.text !== ""
            x: input.leftPadding
            y: raised ? 6 : (input.height - height) / 2
            text: root.label
            font.pixelSize: raised ? 12 : 16
            color: root.errorText !== "" ? AppTheme.errorAccent
                 : input.activeFocus ? AppTheme.primary : AppTheme.mediumLabel
            Accessible.ignored: true
        }

        MaterialIcon {
            name: root.iconName
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            color: root.errorText !== "" ? AppTheme.errorAccent : AppTheme.mediumLabel
        }

        T.ToolButton {
            id: eye
            objectName: root.toggleName
            visible: root.password
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            // Reachable with Tab, but a click leaves the focus in the field.
            focusPolicy: Qt.TabFocus
            Accessible.name: root.label
            Accessible.checkable: true
            Accessible.checked: root.shown
            contentItem: MaterialIcon {
                // An open eye while the text is shown, a struck-out one while it is masked.
                name: root.shown ? "visibility" : "visibility_off"
            }
            // The style's round shade while hovered, pressed or focused.
            background: Rectangle {
                radius: width / 2
                visible: eye.down || eye.hovered || eye.visualFocus
                color: eye.down ? AppTheme.pressedRipple : AppTheme.ripple
            }
            onClicked: root.toggleRequested()
        }
    }

    Text {
        objectName: root.errorName
        x: 12
        width: root.width - 12
        visible: text !== ""
        text: root.errorText
        color: AppTheme.errorAccent
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
