import QtQuick
import Tessaly

// "/auth/register": creates an account and signs the new user in. Enter in a field does
// nothing; only the button registers.
AuthScreen {
    id: page
    objectName: "RegisterView"

    property ViewAuthRegister controller: ViewAuthRegister {
        objectName: "registerController"
    }

    initialFocusItem: emailField.input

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
    }

    AuthTextField {
        inputName: "repeatField"
        toggleName: "repeatToggle"
        errorName: "repeatError"
        label: Tr.t("input_placeholder_password_repeat")
        iconName: "lock_outline"
        password: true
        shown: page.controller.showRepeat
        errorText: page.controller.repeatError
        text: page.controller.passwordRepeat
        onTextChanged: page.controller.passwordRepeat = text
        onToggleRequested: page.controller.showRepeat = !page.controller.showRepeat
    }

    AuthButton {
        objectName: "registerButton"
        text: Tr.t("button_text_register")
        enabled: !UpdateState.updateAvailable
        onClicked: page.controller._register()
    }

    AuthLinkButton {
        objectName: "loginLink"
        text: Tr.t("button_text_login_now")
        onClicked: RouteHelper.goTo("/auth/login")
    }
}
