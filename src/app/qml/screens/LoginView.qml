import QtQuick
import TessalyStyle
import Tessaly

// "/auth/login": resumes a kept session at open, or signs in with e-mail and password.
AuthScreen {
    id: page
    objectName: "LoginView"
    Accessible.name: Tr.t("text_title_login")

    property ViewAuthLogin controller: ViewAuthLogin {
        objectName: "loginController"
    }

    busy: controller.busy
    statusText: controller.statusText
    initialFocusItem: emailField

    Component.onCompleted: controller.resumeAtOpen()

    TextField {
        id: emailField
        objectName: "emailField"
        errorLabel.objectName: "emailError"
        width: parent.width
        placeholderText: Tr.t("input_placeholder_email")
        iconName: "email"
        errorText: page.controller.emailError
        text: page.controller.email
        onTextChanged: page.controller.email = text
    }

    TextField {
        objectName: "passwordField"
        revealButton.objectName: "passwordToggle"
        errorLabel.objectName: "passwordError"
        width: parent.width
        placeholderText: Tr.t("input_placeholder_password")
        iconName: "lock"
        password: true
        revealed: page.controller.showPassword
        errorText: page.controller.passwordError
        text: page.controller.password
        onTextChanged: page.controller.password = text
        onRevealToggled: page.controller.showPassword = !page.controller.showPassword
        // Enter signs in even while an update is offered; only the button follows that state.
        onAccepted: page.controller._login()
    }

    // The box and the controller hold one state: a click on the box or its text, and the
    // toggle action of assistive technology, all reach the controller through toggled().
    CheckBox {
        objectName: "keepLoggedInCheck"
        width: parent.width
        text: Tr.t("checkbox_text_keepLoggedIn")
        checked: page.controller.keepLoggedIn
        onToggled: page.controller.keepLoggedIn = checked
    }

    Button {
        objectName: "loginButton"
        width: parent.width
        text: Tr.t("button_text_login")
        enabled: !UpdateState.updateAvailable
        onClicked: page.controller._login()
    }

    Button {
        objectName: "registerLink"
        // Centred on whole pixels, which keeps the text sharp.
        x: Math.round((parent.width - width) / 2)
        flat: true
        text: Tr.t("button_text_register_now")
        // The overlay holds the pointer back; this keeps a key press from leaving mid-sign-in.
        enabled: !page.controller.busy
        onClicked: RouteHelper.goTo("/auth/register")
    }
}
