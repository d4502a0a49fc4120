/*
 * Runs the screen of one open vault. start() finds the record in the own or the shared list, gives
 * the same record to the entry list and the editor, and opens a live channel whose events are
 * applied to it. The route values must be set before that, because both setters ignore changes
 * once start() has run. The row actions then fetch their entry from the filtered list, so a row
 * number is valid only for the filter in force.
 */
#include "screens/view_vault_detail.h"

#include "shell/app_routes.h"

#include <live_channel.h>
#include <QDebug>
#include <storage.h>
#include <vault_events.h>

namespace tessaly {

ViewVaultDetail::ViewVaultDetail(QObject* parent) : QObject(parent) {}

ViewVaultDetail::~ViewVaultDetail() {
    if (m_channel) {
        // The screen is going: close for good, no reconnect.
        m_channel->ownerRemoved();
    }
    if (m_vault) {
        // The record is shared with the global lists and can outlive this screen, so the listener,
        // which captures this, has to be removed. A set m_vault means start() got past the lookup
        // and registered it.
        m_vault->name.removeListener(m_nameListener);
    }
}

void ViewVaultDetail::setVaultUUID(const QString& id) {
    if (!m_started && id != m_vaultUUID) {
        m_vaultUUID = id;
        Q_EMIT vaultChanged();
    }
}

void ViewVaultDetail::setSharedVault(const QString& flag) {
    if (!m_started && flag != m_sharedVault) {
        m_sharedVault = flag;
        Q_EMIT vaultChanged();
    }
}

QString ViewVaultDetail::title() const {
    if (!m_vault) {
        return {};
    }
    return (m_isVaultOwner ? QString() : QStringLiteral("Shared-")) + QStringLiteral("Vault: ") +
           m_vault->name();
}

void ViewVaultDetail::setSearchText(const QString& text) {
    if (text == m_searchText) {
        return;
    }
    m_searchText = text;
    m_entries.setFilter(text);
    Q_EMIT searchTextChanged();
}

void ViewVaultDetail::setHoveredEntryId(const QString& id) {
    if (id != m_hoveredEntryId) {
        m_hoveredEntryId = id;
        Q_EMIT hoveredEntryIdChanged();
    }
}

void ViewVaultDetail::start() {
    if (m_started) {
        return;
    }
    // Set before the lookup, so an unsuccessful search also uses up the single run and cannot
    // queue a second route change.
    m_started = true;
    // Only the exact text "true" selects the shared list; anything else, an empty flag included,
    // means the person's own vaults.
    const bool shared = m_sharedVault == u"true";
    VaultPtr vault;
    // An empty id skips the search and takes the same way out as an unknown vault.
    if (!m_vaultUUID.isEmpty()) {
        if (shared) {
            for (const SharedVaultPtr& candidate : *Storage::vaultShares()) {
                // Shared vaults are matched by share id and own ones by vault id, the same ids
                // ViewVaults puts into the route.
                if (candidate->shareId == m_vaultUUID) {
                    vault = candidate;
                    break;
                }
            }
        } else {
            for (const VaultPtr& candidate : *Storage::vaults()) {
                if (candidate->id == m_vaultUUID) {
                    vault = candidate;
                    break;
                }
            }
        }
    }
    if (!vault) {
        leaveForPreviousRoute();
        return;
    }

    m_vault = vault;
    // Ownership follows the record's owner id and not the route's flag. Without a known user id
    // the person counts as a member.
    m_isVaultOwner = Storage::userId && vault->ownerId == *Storage::userId;
    qDebug().noquote() << "";
    qDebug().noquote() << QStringLiteral("Id: ") + m_vaultUUID + QLatin1Char(' ') +
                              (shared ? QStringLiteral("(Shared)") : QString());
    qDebug().noquote() << QStringLiteral("IsVaultOwner? ") +
                              (m_isVaultOwner ? QStringLiteral("true") : QStringLiteral("false"));
    if (!m_isVaultOwner) {
        if (const auto* sharedRecord = dynamic_cast<const SharedVault*>(vault.get())) {
            qDebug().noquote() << QStringLiteral("Joined: ") + QString::number(sharedRecord->joinedAt);
        }
    }
    qDebug().noquote() << "";

    m_nameListener = vault->name.addListener([this](const QString&) { Q_EMIT titleChanged(); });
    m_entries.setVault(vault);
    m_editor.setVault(vault);

    // The vault's own id for a shared vault too: the channel follows the vault, not the share.
    m_channel = std::make_unique<WSController>(this, WSController::vaultPath(vault->id));
    m_channel->connect();
    // The handler holds its own pointer to the record, so an event still has a living target if
    // the global list has dropped the vault meanwhile.
    m_channel->handler = [vault](const QString& event, const Json& data) {
        vaultEvents::apply(*vault, event, data);
    };
    // Both signals wait until the record, the ownership and the models are in place, so QML
    // re-reads finished values.
    Q_EMIT vaultChanged();
    Q_EMIT titleChanged();
}

// With no previous route the vault list is the target. The queued call is tied to this object, so
// Qt drops it if the page is destroyed first.
void ViewVaultDetail::leaveForPreviousRoute() {
    // Not from inside the page's own creation: the stack is still placing this page.
    QMetaObject::invokeMethod(
        this, [] { RouteHelper::goTo(RouteHelper::previousRoute.value_or(QStringLiteral("/vaults"))); },
        Qt::QueuedConnection);
}

void ViewVaultDetail::back() {
    RouteHelper::goTo(RouteHelper::getPreviousRoute());
}

void ViewVaultDetail::leaveDeletedVault() {
    if (m_channel) {
        // The channel object is kept, so the destructor calls ownerRemoved() on it a second time.
        m_channel->ownerRemoved();
    }
    RouteHelper::goTo(QStringLiteral("/vaults"));
}

void ViewVaultDetail::showEntry(int row) {
    m_editor.showEntry(m_entries.entry(row));
}

void ViewVaultDetail::copyToNew(int row) {
    m_editor._copyToNew(m_entries.entry(row));
}

void ViewVaultDetail::copyUsername(int row) {
    // A row without an entry yields a null pointer, and the clipboard then keeps what it had.
    if (const VaultEntryPtr entry = m_entries.entry(row)) {
        Storage::copyToClipboard(entry->username());
    }
}

void ViewVaultDetail::copyPassword(int row) {
    if (const VaultEntryPtr entry = m_entries.entry(row)) {
        Storage::copyToClipboard(entry->password());
    }
}

void ViewVaultDetail::openAddForm() {
    // The fields are emptied before the panel opens, so text from an entry shown earlier does not
    // turn up in the new one.
    m_editor.clearControllers();
    m_editor.toggleAddEntryForm(true);
}

} // namespace tessaly
