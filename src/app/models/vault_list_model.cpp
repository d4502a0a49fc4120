/*
 * Turns vault records into list rows and names the icon for each. setRecords and setFilter store
 * their input and both end in rebuild, which makes the rows again inside a model reset, so views
 * start afresh after it. data answers from the copied fields alone; no listener is set on the
 * records.
 */
#include "models/vault_list_model.h"

namespace tessaly {

QString materialIconName(VaultIcon icon) {
    switch (icon) {
    case VaultIcon::LockOutline:
        return QStringLiteral("lock_outline");
    case VaultIcon::LockOpen:
        return QStringLiteral("lock_open");
    case VaultIcon::LockClock:
        return QStringLiteral("lock_clock");
    case VaultIcon::WorkOutline:
        return QStringLiteral("work_outline");
    case VaultIcon::FavoriteBorder:
        return QStringLiteral("favorite_border");
    // The regular font has no outlined variants of these two; the plain ones stand in.
    case VaultIcon::SchoolOutlined:
        return QStringLiteral("school");
    case VaultIcon::ShoppingCartOutlined:
        return QStringLiteral("shopping_cart");
    case VaultIcon::StarBorder:
        return QStringLiteral("star_border");
    case VaultIcon::WifiLock:
        return QStringLiteral("wifi_lock");
    case VaultIcon::VpnKey:
        return QStringLiteral("vpn_key");
    case VaultIcon::Help:
        // Help leaves the switch and gets the same icon as a value outside the enumerators, so the
        // result is never empty.
        break;
    }
    return QStringLiteral("help_outline");
}

VaultListModel::VaultListModel(QObject* parent) : QAbstractListModel(parent) {}

void VaultListModel::setRecords(std::vector<VaultPtr> records) {
    m_records = std::move(records);
    rebuild();
}

void VaultListModel::setFilter(const QString& text) {
    // The text is compared and kept as given, with no trimming, so an added space counts as a new
    // search.
    if (text == m_filter) {
        return;
    }
    m_filter = text;
    rebuild();
}

VaultPtr VaultListModel::record(int row) const {
    if (row < 0 || row >= count()) {
        return nullptr;
    }
    return m_rows[static_cast<std::size_t>(row)].record;
}

void VaultListModel::rebuild() {
    const int before = count();
    beginResetModel();
    m_rows.clear();
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const VaultPtr& vault = m_records[i];
        // A null record gets no row but still uses up its position: from A, null, B the rows are A
        // and B with record indexes 0 and 2.
        if (!vault) {
            continue;
        }
        Row row;
        row.title = vault->name.value();
        if (!m_filter.isEmpty() && !row.title.contains(m_filter, Qt::CaseInsensitive)) {
            continue;
        }
        row.record = vault;
        row.recordIndex = static_cast<int>(i);
        row.iconName = materialIconName(vault->icon);
        // Only whether a password is set is copied into the row's fields; the password itself
        // stays in the record.
        row.locked = !vault->vaultPassword.isEmpty();
        row.synced = vault->share.value();
        m_rows.push_back(std::move(row));
    }
    endResetModel();
    if (count() != before) {
        Q_EMIT countChanged();
    }
}

int VaultListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant VaultListModel::data(const QModelIndex& index, int role) const {
    // The check also covers the row's upper bound, which the unchecked access to m_rows below
    // relies on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return row.title;
    case IconNameRole:
        return row.iconName;
    case LockedRole:
        return row.locked;
    case SyncedRole:
        return row.synced;
    case RecordIndexRole:
        return row.recordIndex;
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultListModel::roleNames() const {
    return {
        {TitleRole, "title"},   {IconNameRole, "iconName"},       {LockedRole, "locked"},
        {SyncedRole, "synced"}, {RecordIndexRole, "recordIndex"},
    };
}

} // namespace tessaly
