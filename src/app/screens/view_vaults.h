#pragma once

#include "models/vault_list_model.h"

#include <observable.h>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaly {

// The vault list: the own vaults and the vaults shared with the person, as two card sections
// over the global lists, a search that narrows both, and the entry into a vault.
class ViewVaults : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VaultListModel* ownVaults READ ownVaults CONSTANT)
    Q_PROPERTY(VaultListModel* sharedVaults READ sharedVaults CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
public:
    enum Section { Own = 0, Shared = 1 };
    Q_ENUM(Section)

    explicit ViewVaults(QObject* parent = nullptr);
    ~ViewVaults() override;

    VaultListModel* ownVaults() { return &m_own; }
    VaultListModel* sharedVaults() { return &m_shared; }
    VaultListModel* model(Section section) { return section == Shared ? &m_shared : &m_own; }

    QString searchText() const { return m_searchText; }
    // Filters both sections as typed: the vault name contains the text (trimmed), any case.
    void setSearchText(const QString& text);

    // A card's tap: asks for the access password first when the vault has one, otherwise
    // enters it.
    Q_INVOKABLE void openVault(int section, int row);
    // Enters the vault of that card without asking.
    void enterVault(Section section, int row);
    // Enters that record of the section without asking; what the access password dialog runs
    // once it accepted the password, for the record whose password it checked.
    void enterRecord(Section section, const VaultPtr& vault);
    // The add button.
    Q_INVOKABLE void addVault();

Q_SIGNALS:
    void searchTextChanged();
    // The vault of that card has an access password; the dialog decides whether to enter.
    void accessPasswordRequested(int section, int row);
    // Announced just before the detail route replaces this screen: own vaults by their id with
    // sharedVault "false", shared ones by their share id with "true".
    void enterRequested(const QString& vaultUUID, const QString& sharedVault);
    void addRequested();

private:
    void rebuildOwn();
    void rebuildShared();

    VaultListModel m_own;
    VaultListModel m_shared;
    QString m_searchText;
    Observable<VaultList>::ListenerId m_vaultsListener = 0;
    Observable<SharedVaultList>::ListenerId m_sharesListener = 0;
};

} // namespace tessaly
