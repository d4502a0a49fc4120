#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <records.h>

namespace tessaly {

// The two side panels of an open vault and what they do: the add panel creates an entry, the
// edit panel shows one, saves changes to it and deletes it. At most one panel is open; both
// share the five texts and whether the password shows in clear.
//
// Whenever the last open panel closes, by whichever way (save, delete, close, cancel, Esc), the
// five texts are emptied, and a text that is replaced or emptied is wiped where nothing else holds
// it; so are the texts still held when the editor goes (back, sign-out).
//
// A save or delete acts on the entry that was selected when it started, and its answer
// changes the panels whatever was opened meanwhile. A refused or failed call changes nothing
// and shows nothing; no button is ever disabled and nothing asks before it deletes.
class EntryEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the vault detail screen")
    Q_PROPERTY(bool addFormVisible READ addFormVisible NOTIFY panelsChanged)
    Q_PROPERTY(bool editFormVisible READ editFormVisible NOTIFY panelsChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY textsChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY textsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY textsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY textsChanged)
    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY textsChanged)
    Q_PROPERTY(
        bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY passwordVisibleChanged)
    // The id of the entry last opened in the edit panel; empty before the first.
    Q_PROPERTY(QString selectedEntryId READ selectedEntryId NOTIFY selectedEntryChanged)
    // A service call of this editor is on its way.
    Q_PROPERTY(int pendingCalls READ pendingCalls NOTIFY pendingCallsChanged)
public:
    enum Field { NameField, UsernameField, PasswordField, UrlField, NotesField };
    Q_ENUM(Field)

    static constexpr int generatedPasswordLength = 20;

    explicit EntryEditor(QObject* parent = nullptr);
    ~EntryEditor() override;

    void setVault(VaultPtr vault) { m_vault = std::move(vault); }

    bool addFormVisible() const { return m_addFormVisible; }
    bool editFormVisible() const { return m_editFormVisible; }
    QString name() const { return m_name; }
    QString username() const { return m_username; }
    QString password() const { return m_password; }
    QString url() const { return m_url; }
    QString notes() const { return m_notes; }
    bool passwordVisible() const { return m_passwordVisible; }
    QString selectedEntryId() const { return m_selected ? m_selected->id : QString(); }
    const VaultEntryPtr& selectedEntry() const { return m_selected; }
    int pendingCalls() const { return m_pendingCalls; }

    void setName(const QString& text);
    void setUsername(const QString& text);
    void setPassword(const QString& text);
    void setUrl(const QString& text);
    void setNotes(const QString& text);
    void setPasswordVisible(bool visible);

    // Empties the five texts and hides the password.
    Q_INVOKABLE void clearControllers();
    // Closes the edit panel, then shows or hides the add panel.
    Q_INVOKABLE void toggleAddEntryForm(bool show);
    // The edit panel's close button.
    Q_INVOKABLE void closeEditForm();
    // Opens the entry in the edit panel, its current values in the texts.
    void showEntry(const VaultEntryPtr& entry);
    // Opens the add panel with the entry's current values, as a new entry.
    void _copyToNew(const VaultEntryPtr& entry);

    Q_INVOKABLE void _addEntry();
    Q_INVOKABLE void _saveEntry();
    Q_INVOKABLE void _deleteEntry();

    // Copies a text as it stands in the panel (edited, not saved); an empty one copies nothing.
    Q_INVOKABLE void copyField(int field);
    // Fills the password with letters, digits and symbols from the system's secure random source.
    Q_INVOKABLE void generatePassword();
    static QString randomPassword(int length);

Q_SIGNALS:
    void panelsChanged();
    void textsChanged();
    void passwordVisibleChanged();
    void selectedEntryChanged();
    void pendingCallsChanged();

private:
    void setPanels(bool add, bool edit);
    // By value: each parameter takes the text it replaces, and is wiped on the way out.
    void setTexts(QString name, QString username, QString password, QString url, QString notes);
    void callStarted();
    void callEnded();

    VaultPtr m_vault;
    bool m_addFormVisible = false;
    bool m_editFormVisible = false;
    QString m_name, m_username, m_password, m_url, m_notes;
    bool m_passwordVisible = false;
    VaultEntryPtr m_selected;
    int m_pendingCalls = 0;
};

} // namespace tessaly
