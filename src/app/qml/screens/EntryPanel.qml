import QtQuick
import TessalyStyle
import Tessaly

// One side panel of the entry editor: the add panel, or with `editing` the edit panel with
// its copy buttons and the delete button. Both work on the editor's five shared texts.
Pane {
    id: panel

    required property EntryEditor editor
    property bool editing: false

    width: 550
    padding: 20
    background: Rectangle { color: AppTheme.card }
    Accessible.role: Accessible.Pane
    Accessible.name: title.text

    component FieldRow: Row {
        id: fieldRow
        property int field
        property alias input: input
        property alias text: input.text
        property string label
        property bool copyable: false
        property bool password: false
        spacing: 4
        width: parent.width

        ToolButton {
            objectName: panel.objectName + "_copy_" + fieldRow.field
            visible: panel.editing && fieldRow.copyable
            anchors.verticalCenter: parent.verticalCenter
            text: Tr.t("tooltip_copy") + ": " + fieldRow.label
            icon.name: "content_copy"
            ToolTip.visible: hovered
            ToolTip.text: Tr.t("tooltip_copy")
            onClicked: panel.editor.copyField(fieldRow.field)
        }
        TextField {
            id: input
            objectName: panel.objectName + "_field_" + fieldRow.field
            width: fieldRow.width - x - (generate.visible ? generate.width + fieldRow.spacing : 0)
            placeholderText: fieldRow.label
            password: fieldRow.password
            revealed: panel.editor.passwordVisible
            revealButton.objectName: panel.objectName + "_passwordToggle"
            onRevealToggled: panel.editor.passwordVisible = !panel.editor.passwordVisible
        }
        ToolButton {
            id: generate
            objectName: panel.objectName + "_generate"
            visible: fieldRow.password
            anchors.verticalCenter: parent.verticalCenter
            text: Tr.t("tooltip_generate_password")
            icon.name: "autorenew"
            ToolTip.visible: hovered
            ToolTip.text: text
            onClicked: panel.editor.generatePassword()
        }
    }

    Column {
        width: parent.width
        spacing: 12

        Heading {
            id: title
            text: panel.editing ? Tr.t("text_title_vault_edit_entry") : Tr.t("text_title_vault_add_entry")
            font.pointSize: AppTheme.bodyPointSize
        }
        FieldRow {
            field: EntryEditor.NameField
            label: Tr.t("input_placeholder_vault_add_entry_name")
            text: panel.editor.name
            input.onTextEdited: panel.editor.name = input.text
        }
        FieldRow {
            field: EntryEditor.UsernameField
            label: Tr.t("input_placeholder_vault_add_entry_username")
            copyable: true
            text: panel.editor.username
            input.onTextEdited: panel.editor.username = input.text
        }
        FieldRow {
            field: EntryEditor.PasswordField
            label: Tr.t("input_placeholder_vault_add_entry_password")
            copyable: true
            password: true
            text: panel.editor.password
            input.onTextEdited: panel.editor.password = input.text
        }
        FieldRow {
            field: EntryEditor.UrlField
            label: Tr.t("input_placeholder_vault_add_entry_url")
            copyable: true
            text: panel.editor.url
            input.onTextEdited: panel.editor.url = input.text
        }
        TextArea {
            id: notes
            objectName: panel.objectName + "_field_" + EntryEditor.NotesField
            width: parent.width
            height: Math.max(implicitHeight, 3 * font.pixelSize * 1.5 + topPadding + bottomPadding)
            placeholderText: Tr.t("input_placeholder_vault_add_entry_notes")
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            text: panel.editor.notes
            onTextChanged: if (text !== panel.editor.notes) panel.editor.notes = text
            Accessible.name: placeholderText
        }

        Item {
            width: parent.width
            height: buttons.height
            Row {
                id: buttons
                spacing: 10
                Button {
                    objectName: panel.objectName + "_dismiss"
                    text: panel.editing ? Tr.t("button_text_close") : Tr.t("button_text_cancel")
                    flat: true
                    // Closing a panel empties its texts, whichever way it closes.
                    onClicked: panel.editing ? panel.editor.closeEditForm()
                                             : panel.editor.toggleAddEntryForm(false)
                }
                Button {
                    objectName: panel.objectName + "_confirm"
                    text: panel.editing ? Tr.t("button_text_save") : Tr.t("button_text_add")
                    onClicked: panel.editing ? panel.editor._saveEntry() : panel.editor._addEntry()
                }
            }
            Button {
                objectName: panel.objectName + "_delete"
                visible: panel.editing
                anchors.right: parent.right
                text: Tr.t("button_text_delete_vault_entry")
                flat: true
                icon.color: AppTheme.errorAccent
                onClicked: panel.editor._deleteEntry()
            }
        }
    }
}
