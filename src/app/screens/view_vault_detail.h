#pragma once

#include "models/vault_entry_model.h"
#include "screens/entry_editor.h"

#include <memory>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <records.h>

namespace tessaly {

class WSController;

// "/vault": one vault, the very record the global lists hold. It keeps the vault's live
// channel open while it exists and applies every event to that record, lists the entries
// (narrowed by the search), and holds the entry editor. Set `vaultUUID` and `sharedVault`
// from the route, then call start() once.
class ViewVaultDetail : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString vaultUUID READ vaultUUID WRITE setVaultUUID NOTIFY vaultChanged)
    Q_PROPERTY(QString sharedVault READ sharedVault WRITE setSharedVault NOTIFY vaultChanged)
    // A vault was found; until then (and when none is) the screen shows no vault content.
    Q_PROPERTY(bool found READ found NOTIFY vaultChanged)
    Q_PROPERTY(bool isVaultOwner READ isVaultOwner NOTIFY vaultChanged)
    // "Vault: " + name for the owner, "Shared-Vault: " + name for a member; follows the name.
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(VaultEntryModel* entries READ entries CONSTANT)
    Q_PROPERTY(EntryEditor* editor READ editor CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // The id of the entry under the pointer; empty for none.
    Q_PROPERTY(
        QString hoveredEntryId READ hoveredEntryId WRITE setHoveredEntryId NOTIFY hoveredEntryIdChanged)
public:
    explicit ViewVaultDetail(QObject* parent = nullptr);
    ~ViewVaultDetail() override;

    QString vaultUUID() const { return m_vaultUUID; }
    void setVaultUUID(const QString& id);
    QString sharedVault() const { return m_sharedVault; }
    void setSharedVault(const QString& flag);
    bool found() const { return m_vault != nullptr; }
    bool isVaultOwner() const { return m_isVaultOwner; }
    QString title() const;
    VaultEntryModel* entries() { return &m_entries; }
    EntryEditor* editor() { return &m_editor; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QString hoveredEntryId() const { return m_hoveredEntryId; }
    void setHoveredEntryId(const QString& id);

    const VaultPtr& vault() const { return m_vault; }
    WSController* liveChannel() const { return m_channel.get(); }

    // Looks the vault up in the list the route names, opens its live channel, or goes back
    // to the previous route when there is no such vault. Runs once.
    Q_INVOKABLE void start();
    // Back to the previous route, or the vault list.
    Q_INVOKABLE void back();
    // The vault was deleted here: its channel closes for good at once (the page itself goes a
    // little later) and the vault list takes this screen's place.
    void leaveDeletedVault();

    // The rows' actions, by row of the (possibly filtered) list.
    Q_INVOKABLE void showEntry(int row);
    Q_INVOKABLE void copyToNew(int row);
    // The add button: empty fields in the add panel.
    Q_INVOKABLE void openAddForm();
    // The keyboard's copy of a row's user name or password, without opening it.
    Q_INVOKABLE void copyUsername(int row);
    Q_INVOKABLE void copyPassword(int row);

Q_SIGNALS:
    void vaultChanged();
    void titleChanged();
    void searchTextChanged();
    void hoveredEntryIdChanged();

private:
    void leaveForPreviousRoute();

    QString m_vaultUUID;
    QString m_sharedVault;
    bool m_started = false;
    VaultPtr m_vault;
    bool m_isVaultOwner = false;
    Observable<QString>::ListenerId m_nameListener = 0;
    std::unique_ptr<WSController> m_channel;
    VaultEntryModel m_entries;
    EntryEditor m_editor;
    QString m_searchText;
    QString m_hoveredEntryId;
};

} // namespace tessaly
