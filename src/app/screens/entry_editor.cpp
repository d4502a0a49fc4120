/*
 * Holds the texts and open state of the add and edit panels and turns the add, save and delete
 * buttons into service calls. Apart from destruction, the five texts change through setTexts, and
 * the two panel flags change through setPanels, which empties the texts when the last panel
 * closes. Each call checks its input, raises the pending count, and captures the vault or entry it
 * concerns, so its answer lands there even if the selection has moved on. The answer handlers
 * lower the count first, then update the records and close panels if the call succeeded.
 */
#include "screens/entry_editor.h"

#include "shell/auth_session.h"

#include <api.h>
#include <api_endpoints.h>
#include <protocol/envelope.h>
#include <QDebug>
#include <secret_wipe.h>
#include <storage.h>

namespace tessaly {

namespace {

const QString removal = QString::fromLatin1(endpoints::removalMarker);

// In a change, the empty text means "leave as it is".
QString changed(const QString& text, const QString& current) {
    return text == current ? QString() : text;
}

// An emptied url or notes is sent as the removal marker, since the empty text means unchanged.
QString changedOptional(const QString& text, const QString& current) {
    // Comes before the empty check, so a url that was empty and still is counts as unchanged and
    // gets no marker. One cleared from "a.example" to "" differs and is empty, so it becomes the
    // marker.
    if (text == current) {
        return {};
    }
    return text.isEmpty() ? removal : text;
}

} // namespace

EntryEditor::EntryEditor(QObject* parent) : QObject(parent) {}

EntryEditor::~EntryEditor() {
    for (QString* text : {&m_name, &m_username, &m_password, &m_url, &m_notes}) {
        wipe(*text);
    }
}

// The four other texts are passed as they stand and compare equal in setTexts, so just the new one
// can cause a signal. The other four setters work the same way.
void EntryEditor::setName(const QString& text) {
    setTexts(text, m_username, m_password, m_url, m_notes);
}
void EntryEditor::setUsername(const QString& text) {
    setTexts(m_name, text, m_password, m_url, m_notes);
}
void EntryEditor::setPassword(const QString& text) {
    setTexts(m_name, m_username, text, m_url, m_notes);
}
void EntryEditor::setUrl(const QString& text) {
    setTexts(m_name, m_username, m_password, text, m_notes);
}
void EntryEditor::setNotes(const QString& text) {
    setTexts(m_name, m_username, m_password, m_url, text);
}

void EntryEditor::setTexts(QString name, QString username, QString password, QString url, QString notes) {
    if (name != m_name || username != m_username || password != m_password || url != m_url ||
        notes != m_notes) {
        // After the swaps the parameters hold the old texts, which therefore live through the
        // signal and are wiped below. An unchanged text shares its buffer with the member, which
        // is why the wipe has to spare data held elsewhere.
        m_name.swap(name);
        m_username.swap(username);
        m_password.swap(password);
        m_url.swap(url);
        m_notes.swap(notes);
        // The fields showing the texts take the new ones first, and let go of the old ones.
        Q_EMIT textsChanged();
    }
    // Runs when nothing changed too, since the parameters are then still copies of what the caller
    // passed.
    for (QString* text : {&name, &username, &password, &url, &notes}) {
        wipe(*text);
    }
}

void EntryEditor::setPasswordVisible(bool visible) {
    if (visible != m_passwordVisible) {
        m_passwordVisible = visible;
        Q_EMIT passwordVisibleChanged();
    }
}

// Does not itself refuse both flags being true; the callers keep at most one panel open. Going
// from edit to add keeps the texts, because they are emptied only when both flags end up false.
void EntryEditor::setPanels(bool add, bool edit) {
    if (add == m_addFormVisible && edit == m_editFormVisible) {
        return;
    }
    if (!add && !edit) {
        // Emptied while the panel still shows them, so that its fields let go before it goes.
        clearControllers();
    }
    // Both flags are set before the one signal, so a listener never sees a switch half done, with
    // two panels open or none.
    m_addFormVisible = add;
    m_editFormVisible = edit;
    Q_EMIT panelsChanged();
}

void EntryEditor::clearControllers() {
    setTexts({}, {}, {}, {}, {});
    setPasswordVisible(false);
}

void EntryEditor::toggleAddEntryForm(bool show) {
    setPanels(show, false);
}

void EntryEditor::closeEditForm() {
    // Emptied explicitly, because setPanels returns early if the flags do not change and clears
    // nothing while the add panel stays open.
    clearControllers();
    setPanels(m_addFormVisible, false);
}

void EntryEditor::showEntry(const VaultEntryPtr& entry) {
    if (!entry) {
        return;
    }
    // Also hides the password, so an entry opened after one shown in clear starts out masked.
    clearControllers();
    // Compares the pointers, not the ids. The selection is kept when the panel closes, so
    // selectedEntryId goes on naming the last opened entry.
    if (m_selected != entry) {
        m_selected = entry;
        Q_EMIT selectedEntryChanged();
    }
    setTexts(entry->name(), entry->username(), entry->password(), entry->url(), entry->notes());
    setPanels(false, true);
}

void EntryEditor::_copyToNew(const VaultEntryPtr& entry) {
    if (!entry) {
        return;
    }
    clearControllers();
    // Filled before the panel opens; this works because setPanels leaves the texts alone when it
    // opens one. The selection is not touched.
    setTexts(entry->name(), entry->username(), entry->password(), entry->url(), entry->notes());
    toggleAddEntryForm(true);
}

void EntryEditor::callStarted() {
    // A count and not a flag, since calls may overlap: a second save can start before the first is
    // answered. Each increment needs one callEnded, made ahead of any early return in the answer
    // handler.
    ++m_pendingCalls;
    Q_EMIT pendingCallsChanged();
}

void EntryEditor::callEnded() {
    --m_pendingCalls;
    Q_EMIT pendingCallsChanged();
}

void EntryEditor::_addEntry() {
    // Returns before callStarted, so a refused press leaves the count right. Password, url and
    // notes may be empty.
    if (!m_vault || m_name.isEmpty() || m_username.isEmpty()) {
        return;
    }
    const VaultPtr vault = m_vault;
    callStarted();
    API::onResponse(endpoints::addEntry(vault->id, m_name, m_username, m_password, m_url, m_notes), this,
                    [this, vault](const APIResponse& response) {
                        callEnded();
                        if (!auth::succeeded(response)) {
                            return;
                        }
                        VaultEntryPtr entry;
                        try {
                            entry = VaultEntry::fromJson(response.data);
                        } catch (const RecordError& error) {
                            qWarning().noquote() << "The added entry cannot be read:" << error.what();
                            // Vault list, panel and typed texts all stay as they were.
                            return;
                        }
                        // The list is copied at answer time, not when the call started, so entries
                        // added or removed meanwhile are kept. Setting a whole new list replaces
                        // the old one in one step.
                        std::vector<VaultEntryPtr> copy = *vault->entries();
                        copy.push_back(std::move(entry));
                        vault->entries.set(makeEntryList(std::move(copy)));
                        clearControllers();
                        // Passes false for the edit panel as well, so an edit panel opened while
                        // the call was under way closes too.
                        toggleAddEntryForm(false);
                    });
}

void EntryEditor::_saveEntry() {
    const VaultEntryPtr entry = m_selected;
    if (!m_vault || !entry || m_name.isEmpty() || m_username.isEmpty()) {
        return;
    }
    callStarted();
    // The texts are compared with the entry as it is at this moment. With name "Mail" untouched
    // and username changed from "ann" to "bob", the name goes out empty and the username as "bob".
    API::onResponse(
        endpoints::patchEntry(m_vault->id, entry->id, changed(m_name, entry->name()),
                              changed(m_username, entry->username()), changed(m_password, entry->password()),
                              changedOptional(m_url, entry->url()), changedOptional(m_notes, entry->notes())),
        this, [this, entry](const APIResponse& response) {
            callEnded();
            if (!auth::succeeded(response)) {
                return;
            }
            // Read whole first: an answer that lacks a field changes nothing of the entry.
            const auto change = endpoints::EntryChange::fromJson(response.data);
            if (!change) {
                qWarning("The entry's save answer could not be read");
                return;
            }
            // The values come from the answer, not from the panel, whose texts may belong to
            // another entry by now.
            entry->name.set(change->name);
            entry->username.set(change->username);
            entry->password.set(change->password);
            entry->url.set(change->url);
            entry->notes.set(change->notes);
            // The flag is read when the answer comes: an add panel opened meanwhile stays open
            // with its texts, otherwise both panels are closed and the texts emptied.
            setPanels(m_addFormVisible, false);
        });
}

void EntryEditor::_deleteEntry() {
    const VaultEntryPtr entry = m_selected;
    if (!m_vault || !entry) {
        return;
    }
    const VaultPtr vault = m_vault;
    callStarted();
    API::onResponse(endpoints::deleteEntry(vault->id, entry->id), this,
                    [this, vault, entry](const APIResponse& response) {
                        callEnded();
                        if (!auth::succeeded(response)) {
                            return;
                        }
                        std::vector<VaultEntryPtr> copy = *vault->entries();
                        // Matches by pointer against the entry captured at the start; if the list
                        // no longer holds it, nothing is removed.
                        std::erase(copy, entry);
                        vault->entries.set(makeEntryList(std::move(copy)));
                        setPanels(m_addFormVisible, false);
                        clearControllers();
                    });
}

void EntryEditor::copyField(int field) {
    switch (field) {
    case NameField:
        Storage::copyToClipboard(m_name);
        break;
    case UsernameField:
        Storage::copyToClipboard(m_username);
        break;
    case PasswordField:
        Storage::copyToClipboard(m_password);
        break;
    case UrlField:
        Storage::copyToClipboard(m_url);
        break;
    case NotesField:
        Storage::copyToClipboard(m_notes);
        break;
    // The number arrives as a plain int from QML, so values outside Field are ignored.
    default:
        break;
    }
}

void EntryEditor::generatePassword() {
    // Goes through the setter, so the replaced password is wiped and the fields are told.
    setPassword(randomPassword(generatedPasswordLength));
}

QString EntryEditor::randomPassword(int length) {
    static const QString alphabet = QStringLiteral(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&()*+,-./:;<=>?@[]^_{|}~");
    const auto size = static_cast<unsigned>(alphabet.size());
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
    // character is equally likely.
    const unsigned limit = 256 - 256 % size;
    QString result;
    result.reserve(length);
    // Draws twice the wanted length at a time and draws again if too few bytes pass. For 20
    // characters that is 40 bytes, of which about 28 pass on average. A length of zero returns an
    // empty text without drawing.
    while (result.size() < length) {
        for (const std::uint8_t byte : protocol::randomBytes(static_cast<std::size_t>(length) * 2)) {
            // The alphabet has 90 characters, so the limit is 256 - 76 = 180. Bytes 0 to 179 give
            // each character exactly two values, for example 5 and 95 for "F"; without the limit,
            // the first 76 characters would come up more often than the rest.
            if (byte < limit && result.size() < length) {
                result += alphabet.at(static_cast<qsizetype>(byte % size));
            }
        }
    }
    return result;
}

} // namespace tessaly
