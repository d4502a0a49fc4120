import QtQuick
import TessalyStyle
import Tessaly

// The top bar of the signed-in screens: logo and product name, and the account menu with the
// settings and the sign-out. Red dots mark an available update.
Rectangle {
    id: bar
    objectName: "defaultAppBar"
    implicitWidth: parent ? parent.width : 0
    implicitHeight: 50
    height: 50
    color: AppTheme.appBarBackground

    DefaultAppBarController {
        id: controller
        objectName: "appBarController"
    }

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 3
        anchors.verticalCenter: parent.verticalCenter
        spacing: 13

        Image {
            objectName: "appBarLogo"
            width: 40
            height: 40
            source: "qrc:/assets/images/Logo512_Square_Transparent.png"
            sourceSize: Qt.size(80, 80)
            fillMode: Image.PreserveAspectFit
            smooth: true
            Accessible.ignored: true
        }
        Label {
            objectName: "appBarTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: "Tessaly"
            color: AppTheme.appBarForeground
            font.pixelSize: 20
            font.weight: Font.Medium
        }
    }

    ToolButton {
        id: accountButton
        objectName: "accountButton"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        // Named for assistive technology only: the button has no tool tip.
        text: Tr.t("tooltip_account_menu")
        icon.name: "account_circle"
        icon.width: 28
        icon.height: 28
        icon.color: AppTheme.appBarForeground
        onClicked: menu.open()

        Rectangle {
            objectName: "accountUpdateDot"
            width: 10
            height: 10
            radius: 5
            color: AppTheme.alertDot
            anchors.top: parent.top
            anchors.topMargin: 5
            anchors.right: parent.right
            anchors.rightMargin: 5
            visible: UpdateState.updateAvailable
        }

        Menu {
            id: menu
            objectName: "accountMenu"
            x: accountButton.width - width
            y: 45

            MenuItem {
                id: settingsEntry
                objectName: "settingsEntry"
                height: AppTheme.menuItemHeight
                text: Tr.t("button_text_settings")
                icon.name: "settings"
                onTriggered: controller.openSettings()

                // At the gear's top right corner.
                Rectangle {
                    objectName: "settingsUpdateDot"
                    x: settingsEntry.leftPadding + settingsEntry.icon.width - width
                    y: (settingsEntry.height - settingsEntry.icon.height) / 2
                    width: 7
                    height: 7
                    radius: 3.5
                    color: AppTheme.alertDot
                    visible: UpdateState.updateAvailable
                }
            }

            MenuItem {
                objectName: "logoutEntry"
                height: AppTheme.menuItemHeight
                enabled: !controller.loggingOut
                text: Tr.t("button_text_logout")
                icon.name: "logout"
                onTriggered: controller.logout()
            }
        }
    }
}
