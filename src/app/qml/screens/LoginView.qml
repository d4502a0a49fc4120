import QtQuick
import Tessaly

// "/auth/login": resumes a kept session at open, or signs in with e-mail and password.
AuthScreen {
    id: page
    objectName: "LoginView"

    property ViewAuthLogin controller: ViewAuthLogin {
        objectName: "loginController"
    }

    busy: controller.busy
    statusText: controller.statusText
    initialFocusItem: emailField.input

    Component.onCompleted: controller.resumeAtOpen()

    AuthTextField {
        id: emailField
        inputName: "emailField"
        errorName: "emailError"
        label: Tr.t("input_placeholder_email")
        iconName: "email"
        errorText: page.controller.emailError
        text: page.controller.email
        onTextChanged: page.controller.email = text
    }

    AuthTextField {
        id: passwordField
        inputName: "passwordField"
        toggleName: "passwordToggle"
        errorName: "passwordError"
        label: Tr.t("input_placeholder_password")
        iconName: "lock"
        password: true
        shown: page.controller.showPassword
        errorText: page.controller.passwordError
        text: page.controller.password
        onTextChanged: page.controller.password = text
        onToggleRequested: page.controller.showPassword = !page.controller.showPassword
        // Enter signs in even while an update is offered; only the button follows that state.
        onAccepted: page.controller._login()
    }

    Row {
        width: parent.width
        spacing: 4
        AuthCheckBox {
            id: keepCheck
            objectName: "keepLoggedInCheck"
            checked: page.controller.keepLoggedIn
            onToggled: page.controller.keepLoggedIn = checked
            Accessible.name: keepLabel.text
        }
        Text {
            id: keepLabel
            objectName: "keepLoggedInLabel"
            width: parent.width - keepCheck.width - parent.spacing
            // Centred beside the box, on whole pixels.
            y: Math.round((parent.height - height) / 2)
            text: Tr.t("checkbox_text_keepLoggedIn")
            color: AppTheme.bodyText
            font.pixelSize: 14
            wrapMode: Text.Wrap
            // The checkbox carries the name; the label is only a larger target for the pointer.
            Accessible.ignored: true
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.controller.keepLoggedIn = !page.controller.keepLoggedIn
            }
        }
    }

    AuthButton {
        objectName: "loginButton"
        text: Tr.t("button_text_login")
        enabled: !UpdateState.updateAvailable
        onClicked: page.controller._login()
    }

    AuthLinkButton {
        objectName: "registerLink"
        text: Tr.t("button_text_register_now")
        // The overlay holds the pointer back; this keeps a key press from leaving mid-sign-in.
        enabled: !page.controller.busy
        onClicked: RouteHelper.goTo("/auth/register")
    }
}
