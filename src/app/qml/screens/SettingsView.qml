import QtQuick
import TessalyStyle
import Tessaly

// The settings: account details, language and theme, and the update card while an update
// waits that the person has not skipped.
SignedInPage {
    id: page
    objectName: "SettingsView"
    title: Tr.t("text_title_settings")

    ViewSettings {
        id: settings
        objectName: "viewSettings"
    }

    // A titled block: 20 px below the previous one, title, content, divider.
    component SettingsSection: Column {
        id: section
        property alias title: heading.text
        property alias titleObjectName: heading.objectName
        default property alias content: body.data
        width: parent.width
        topPadding: 20
        spacing: 12
        Heading {
            id: heading
        }
        Column {
            id: body
            width: parent.width
            spacing: 10
        }
        Rectangle {
            width: parent.width
            height: 1
            color: AppTheme.divider
        }
    }

    Rectangle {
        id: strip
        objectName: "settingsHeader"
        anchors.top: parent.top
        width: parent.width
        height: 60
        color: AppTheme.highlight

        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: Tr.t("tooltip_back")
            icon.name: "arrow_back"
            icon.color: AppTheme.appBarForeground
            ToolTip.visible: hovered
            ToolTip.text: text
            onClicked: settings.back()
        }
        Heading {
            objectName: "settingsTitle"
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            color: AppTheme.appBarForeground
        }
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.top: strip.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentWidth: width
        contentHeight: column.height + 60
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: 800
            x: Math.max(0, (scroller.width - width) / 2)

            // The self-updater's card: the newer version, its size, its release notes, and the
            // download and restart.
            Item {
                width: parent.width
                height: updateCard.height + 15
                visible: settings.showUpdateCard
                Frame {
                    id: updateCard
                    objectName: "updateCard"
                    y: 15
                    width: parent.width
                    Column {
                        width: parent.width
                        spacing: 8
                        Item {
                            width: parent.width
                            height: Math.max(cardHeading.height, notesButton.height)
                            Heading {
                                id: cardHeading
                                objectName: "updateCardHeading"
                                anchors.verticalCenter: parent.verticalCenter
                                text: UpdateState.title
                                font.pointSize: AppTheme.bodyPointSize
                            }
                            ToolButton {
                                id: notesButton
                                objectName: "updateCardNotes"
                                anchors.right: parent.right
                                text: Tr.t("tooltip_release_notes")
                                icon.name: "notes"
                                ToolTip.visible: hovered
                                ToolTip.text: text
                                onClicked: notes.open()
                                Popup {
                                    id: notes
                                    objectName: "updateCardNotesList"
                                    y: notesButton.height
                                    x: notesButton.width - width
                                    Column {
                                        spacing: 6
                                        Repeater {
                                            model: UpdateState.releaseNotes
                                            Label {
                                                required property var modelData
                                                required property int index
                                                objectName: "updateCardNote_" + index
                                                width: 420
                                                wrapMode: Text.Wrap
                                                text: (modelData.type ? modelData.type + ": " : "• ") + modelData.message
                                            }
                                        }
                                    }
                                }
                            }
                        }
                        Label {
                            objectName: "updateCardAvailability"
                            text: UpdateState.availabilityLine
                        }
                        Label {
                            objectName: "updateCardExplanation"
                            text: UpdateState.explanationLine
                        }
                        UpdateActions {
                            prefix: "updateCard"
                        }
                    }
                }
            }

            SettingsSection {
                title: Tr.t("text_title_settings_account_details")
                titleObjectName: "accountDetailsTitle"

                TextField {
                    objectName: "emailField"
                    width: 500
                    placeholderText: Tr.t("input_placeholder_settings_email")
                    iconName: "mail_outline"
                    text: settings.email
                    // Shown, never edited: it takes no focus, so no typing reaches it.
                    readOnly: true
                    activeFocusOnPress: false
                    activeFocusOnTab: false
                }
                Label {
                    objectName: "registeredSince"
                    text: settings.registeredSince
                    font.pointSize: AppTheme.bodyPointSize
                }
                Button {
                    objectName: "deleteAccountButton"
                    // No service call deletes an account; the button is shown but does nothing.
                    text: Tr.t("button_text_delete_account")
                    fill: AppTheme.errorAccent
                    label: AppTheme.onAccent
                }
                Label {
                    objectName: "accountDeletionWarning"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: Tr.t("info_text_settings_account_deletion_warning")
                    font.pixelSize: AppTheme.smallTextSize
                    color: AppTheme.errorAccent
                }
            }

            SettingsSection {
                title: Tr.t("text_title_settings_change_language")
                titleObjectName: "changeLanguageTitle"

                ComboBox {
                    id: languageCombo
                    objectName: "languageCombo"
                    width: 300
                    model: settings.languages
                    textRole: "languageName"
                    valueRole: "languageCode"
                    currentIndex: settings.currentLanguageIndex
                    Accessible.name: Tr.t("text_title_settings_change_language")
                    delegate: ItemDelegate {
                        objectName: "languageOption_" + modelData.languageCode
                        width: languageCombo.width
                        text: modelData.languageName
                        enabled: modelData.enabled
                        highlighted: languageCombo.highlightedIndex === index
                    }
                    onActivated: function (index) { settings.chooseLanguage(index) }
                }
            }

            SettingsSection {
                title: Tr.t("text_title_settings_app_theme")
                titleObjectName: "appThemeTitle"

                Switch {
                    objectName: "darkModeSwitch"
                    leftPadding: 0
                    text: Tr.t("switch_text_settings_app_theme_dark_mode")
                    font.pointSize: AppTheme.bodyPointSize
                    checked: settings.darkMode
                    onToggled: settings.darkMode = checked
                }
            }
        }
    }

    Label {
        objectName: "versionText"
        anchors.left: parent.left
        anchors.leftMargin: 15
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        text: "Version: " + AppInfo.version
        font.pixelSize: AppTheme.smallTextSize
        opacity: 0.6
    }
}
