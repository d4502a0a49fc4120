/*
 * Copies a vault's identifier and dates into strings as the dialog opens, then announces them with
 * one signal; the copy buttons read those strings, not the record.
 */
#include "dialogs/vault_info_dialog.h"

#include "screens/view_vault_detail.h"

#include <date_time_text.h>
#include <storage.h>

namespace tessaly {

void VaultInfoDialog::openFor(ViewVaultDetail* detail) {
    if (detail && detail->vault()) {
        open(detail->vault());
    }
}

void VaultInfoDialog::open(const VaultPtr& vault) {
    // Null for an own vault, so this one cast decides both the identifier and whether there is a
    // joined date. The vault itself must not be null.
    const auto* shared = dynamic_cast<const SharedVault*>(vault.get());
    m_isSharedVault = shared != nullptr;
    m_identifier = shared ? shared->shareId : vault->id;
    m_createdText = localDateTimeText(vault->createdAt);
    m_joinedText = shared ? localDateTimeText(shared->joinedAt) : QString();
    Q_EMIT opened();
}

void VaultInfoDialog::copy(int field) const {
    switch (field) {
    case Identifier:
        Storage::copyToClipboard(m_identifier);
        break;
    case Created:
        Storage::copyToClipboard(m_createdText);
        break;
    case Joined:
        Storage::copyToClipboard(m_joinedText);
        break;
    default:
        break;
    }
}

} // namespace tessaly
