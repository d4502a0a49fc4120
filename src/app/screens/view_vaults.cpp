/*
 * Keeps two card lists in step with the global vault lists and turns a tap into the route of a
 * vault. A change to either global list rebuilds the matching model as a whole. A tap enters
 * through openVault(), which either asks for the access password or passes on through enterVault()
 * to enterRecord(), where the route is built.
 */
#include "screens/view_vaults.h"

#include "shell/app_routes.h"

#include <QVariantMap>
#include <storage.h>

namespace tessaly {

ViewVaults::ViewVaults(QObject* parent) : QObject(parent) {
    // Both sections are filled directly first; the listeners below serve the later changes.
    rebuildOwn();
    rebuildShared();
    m_vaultsListener = Storage::vaults.addListener([this](const VaultList&) { rebuildOwn(); });
    m_sharesListener = Storage::vaultShares.addListener([this](const SharedVaultList&) { rebuildShared(); });
}

ViewVaults::~ViewVaults() {
    // Both listeners capture this, and the global lists live on after the screen.
    Storage::vaults.removeListener(m_vaultsListener);
    Storage::vaultShares.removeListener(m_sharesListener);
}

void ViewVaults::rebuildOwn() {
    const VaultList list = Storage::vaults.value();
    m_own.setRecords(list ? *list : std::vector<VaultPtr>{});
}

void ViewVaults::rebuildShared() {
    const SharedVaultList list = Storage::vaultShares.value();
    std::vector<VaultPtr> records;
    if (list) {
        records.reserve(list->size());
        for (const SharedVaultPtr& vault : *list) {
            // Only the pointer type changes: the record is still a SharedVault, which lets
            // enterRecord() cast it back to reach the share id.
            records.push_back(vault);
        }
    }
    m_shared.setRecords(std::move(records));
}

void ViewVaults::setSearchText(const QString& text) {
    if (text == m_searchText) {
        return;
    }
    m_searchText = text;
    // The models get the trimmed text while m_searchText keeps what was typed: " home " filters by
    // "home", yet the field keeps its spaces.
    m_own.setFilter(text.trimmed());
    m_shared.setFilter(text.trimmed());
    Q_EMIT searchTextChanged();
}

void ViewVaults::openVault(int section, int row) {
    // The section arrives from QML as a plain number, and model() treats everything but Shared as
    // Own, so without this check a 2 would open one of the own vaults.
    if (section != Own && section != Shared) {
        return;
    }
    const VaultPtr vault = model(static_cast<Section>(section))->record(row);
    if (!vault) {
        return;
    }
    if (!vault->vaultPassword.isEmpty()) {
        Q_EMIT accessPasswordRequested(section, row);
        return;
    }
    enterVault(static_cast<Section>(section), row);
}

void ViewVaults::enterVault(Section section, int row) {
    enterRecord(section, model(section)->record(row));
}

void ViewVaults::enterRecord(Section section, const VaultPtr& vault) {
    if (!vault) {
        return;
    }
    QString vaultUUID = vault->id;
    if (section == Shared) {
        const auto* shared = dynamic_cast<const SharedVault*>(vault.get());
        if (!shared) {
            return;
        }
        // The detail screen looks a shared vault up by this id, so the vault's own id would not be
        // found there.
        vaultUUID = shared->shareId;
    }
    const QString sharedVault = section == Shared ? QStringLiteral("true") : QStringLiteral("false");
    Q_EMIT enterRequested(vaultUUID, sharedVault);
    RouteHelper::goTo(QStringLiteral("/vault"), {{QStringLiteral("vaultUUID"), vaultUUID},
                                                 {QStringLiteral("sharedVault"), sharedVault}});
}

void ViewVaults::addVault() {
    Q_EMIT addRequested();
}

} // namespace tessaly
