import QtQuick
import TessalyStyle
import Tessaly

// "/auth/register": creates an account and signs the new user in. Enter in a field does
// nothing; only the button registers.
AuthScreen {
    id: page
    objectName: "RegisterView"
    Accessible.name: Tr.t("text_title_register")

    property ViewAuthRegister controller: ViewAuthRegister {
        objectName: "registerController"
    }

    initialFocusItem: emailField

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
    }

    TextField {
        objectName: "repeatField"
        revealButton.objectName: "repeatToggle"
        errorLabel.objectName: "repeatError"
        width: parent.width
        placeholderText: Tr.t("input_placeholder_password_repeat")
        iconName: "lock_outline"
        password: true
        revealed: page.controller.showRepeat
        errorText: page.controller.repeatError
        text: page.controller.passwordRepeat
        onTextChanged: page.controller.passwordRepeat = text
        onRevealToggled: page.controller.showRepeat = !page.controller.showRepeat
    }

    Button {
        objectName: "registerButton"
        width: parent.width
        text: Tr.t("button_text_register")
        enabled: !UpdateState.updateAvailable
        onClicked: page.controller._register()
    }

    Button {
        objectName: "loginLink"
        x: Math.round((parent.width - width) / 2)
        flat: true
        text: Tr.t("button_text_login_now")
        onClicked: RouteHelper.goTo("/auth/login")
    }
}
