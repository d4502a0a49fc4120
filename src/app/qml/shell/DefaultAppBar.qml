import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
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
        width: 48
        height: 48
        Accessible.name: Tr.t("text_title_settings_account_details")
        Accessible.role: Accessible.ButtonMenu
        contentItem: MaterialIcon {
            name: "account_circle"
            size: 28
            color: AppTheme.appBarForeground
        }
        onClicked: menu.open()

        Rectangle {
            objectName: "accountUpdateDot"
            width: 10
            height: 10
            radius: 5
            color: "red"
            anchors.top: parent.top
            anchors.topMargin: 5
            anchors.right: parent.right
            anchors.rightMargin: 5
            visible: UpdateState.updateAvailable
        }

        PopupMenu {
            id: menu
            objectName: "accountMenu"
            x: accountButton.width - width
            y: 45

            MenuItem {
                objectName: "settingsEntry"
                height: 48
                text: Tr.t("button_text_settings")
                Accessible.name: text
                contentItem: Row {
                    spacing: 10
                    Item {
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        MaterialIcon {
                            anchors.fill: parent
                            name: "settings"
                            color: AppTheme.mediumLabel
                        }
                        Rectangle {
                            objectName: "settingsUpdateDot"
                            width: 7
                            height: 7
                            radius: 3.5
                            color: "red"
                            anchors.top: parent.top
                            anchors.right: parent.right
                            visible: UpdateState.updateAvailable
                        }
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Tr.t("button_text_settings")
                        color: AppTheme.mediumLabel
                    }
                }
                onTriggered: controller.openSettings()
            }

            MenuItem {
                objectName: "logoutEntry"
                height: 48
                enabled: !controller.loggingOut
                text: Tr.t("button_text_logout")
                Accessible.name: text
                contentItem: Row {
                    spacing: 10
                    MaterialIcon {
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        name: "logout"
                        color: AppTheme.mediumLabel
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Tr.t("button_text_logout")
                        color: AppTheme.mediumLabel
                    }
                }
                onTriggered: controller.logout()
            }
        }
    }
}
