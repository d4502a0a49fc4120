/*
 * Presents a vault's entries as list rows and turns changes in the vault into row signals.
 * Listeners on the entry list and on each entry's four searched fields bring changes in;
 * listReplaced and entryChanged turn them into row removals, inserts or a pending changed range.
 * Three structures must agree: the list snapshot, the map from entry to list position, and the
 * list position of each row. Pending changes hold row numbers, so they are flushed before rows
 * move, or dropped on a reset.
 */
#include "models/vault_entry_model.h"

#include <algorithm>
#include <utility>

namespace tessaly {

VaultEntryModel::VaultEntryModel(QObject* parent) : QAbstractListModel(parent) {}

// The listeners capture this model, so they must come off before it goes; the vault and its
// entries may be held elsewhere and outlive it.
VaultEntryModel::~VaultEntryModel() {
    unwatchAll();
    if (m_vault) {
        m_vault->entries.removeListener(m_listListener);
    }
}

void VaultEntryModel::setVault(VaultPtr vault) {
    const int before = count();
    m_changedFirst = -1; // the reset below tells the view everything anew
    beginResetModel();
    unwatchAll();
    if (m_vault) {
        m_vault->entries.removeListener(m_listListener);
    }
    m_vault = std::move(vault);
    m_rows.clear();
    m_list.reset();
    // A null vault skips this block and leaves no rows, no list and empty indexes. The search text
    // is kept, so a newly set vault is narrowed by it at once.
    if (m_vault) {
        m_list = m_vault->entries();
        m_watched.reserve(static_cast<qsizetype>(m_list->size()));
        for (const VaultEntryPtr& entry : *m_list) {
            watch(entry);
            if (matches(*entry)) {
                m_rows.push_back(entry);
            }
        }
        m_listListener =
            m_vault->entries.addListener([this](const VaultEntryList& list) { listReplaced(list); });
    }
    indexList();
    indexRows();
    endResetModel();
    if (count() != before) {
        Q_EMIT countChanged();
    }
}

void VaultEntryModel::setFilter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == m_filter) {
        return;
    }
    const QString previous = std::exchange(m_filter, trimmed);
    if (!m_list) {
        return;
    }
    std::vector<VaultEntryPtr> wanted;
    // From "ma" to "mail", any field holding the new text also holds the old one, so every match
    // is already among the rows.
    if (!previous.isEmpty() && m_filter.contains(previous, Qt::CaseInsensitive)) {
        // A longer search (a key typed): only the rows shown now can still match.
        for (const VaultEntryPtr& row : m_rows) {
            if (matches(*row)) {
                wanted.push_back(row);
            }
        }
    } else if (previous.contains(m_filter, Qt::CaseInsensitive)) {
        // A shorter search (a key deleted): the rows shown now all stay; only the others are
        // tried. Both lists follow the entry list, so one walk merges them.
        wanted.reserve(m_list->size());
        // This points at the first row not yet met in the walk. With rows at list positions 1 and
        // 3, positions 0 and 2 are tested, while 1 and 3 are taken without a test and move it on.
        std::size_t next = 0;
        for (std::size_t i = 0; i < m_list->size(); ++i) {
            const VaultEntryPtr& entry = (*m_list)[i];
            if (next < m_rowListIndex.size() && m_rowListIndex[next] == static_cast<int>(i)) {
                ++next;
                wanted.push_back(entry);
            } else if (matches(*entry)) {
                wanted.push_back(entry);
            }
        }
    } else {
        for (const VaultEntryPtr& entry : *m_list) {
            if (matches(*entry)) {
                wanted.push_back(entry);
            }
        }
    }
    // Rows that stay keep their delegates (and the selection, where it is one of them): the
    // rows before and after the change stay, only the rows between are replaced.
    applyRows(std::move(wanted));
}

VaultEntryPtr VaultEntryModel::entry(int row) const {
    if (row < 0 || row >= count()) {
        return nullptr;
    }
    return m_rows[static_cast<std::size_t>(row)];
}

int VaultEntryModel::rowOf(const VaultEntry* entry) const {
    const auto listed = m_listIndex.constFind(entry);
    if (listed == m_listIndex.cend()) {
        return -1;
    }
    if (m_list && m_rows.size() == m_list->size()) {
        return *listed; // every entry shown: the rows are the list
    }
    // The hash gave the list position; a binary search now turns it into a row. With rows at
    // positions 1, 4 and 6, position 4 gives row 1, while position 5 lands on the 6 and gives -1.
    const auto it = std::lower_bound(m_rowListIndex.begin(), m_rowListIndex.end(), *listed);
    if (it == m_rowListIndex.end() || *it != *listed) {
        return -1;
    }
    return static_cast<int>(it - m_rowListIndex.begin());
}

void VaultEntryModel::indexList() {
    m_listIndex.clear();
    if (!m_list) {
        return;
    }
    m_listIndex.reserve(static_cast<qsizetype>(m_list->size()));
    for (std::size_t i = 0; i < m_list->size(); ++i) {
        m_listIndex.insert((*m_list)[i].get(), static_cast<int>(i));
    }
}

// Needs indexList to have run for the current list, since positions come from its map. rowOf and
// entryChanged search the result by bisection, which needs m_rows in list order.
void VaultEntryModel::indexRows() {
    m_rowListIndex.clear();
    m_rowListIndex.reserve(m_rows.size());
    for (const VaultEntryPtr& row : m_rows) {
        m_rowListIndex.push_back(m_listIndex.value(row.get(), -1));
    }
}

bool VaultEntryModel::matches(const VaultEntry& entry) const {
    if (m_filter.isEmpty()) {
        return true;
    }
    for (const QString* field :
         {&entry.name.value(), &entry.username.value(), &entry.url.value(), &entry.notes.value()}) {
        if (field->contains(m_filter, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

void VaultEntryModel::listReplaced(const VaultEntryList& list) {
    // [A, B] becoming [A, B, C] counts as appended, and so does an unchanged list; [A, C] or [B,
    // A] does not. The size test comes first so that the comparison cannot run past the end of a
    // shorter new list.
    const bool appended = m_list && list->size() >= m_list->size() &&
                          std::equal(m_list->begin(), m_list->end(), list->begin());
    if (appended) {
        // The common case (an entry added, a "sync" bringing new ones or none): the entries
        // already listed keep their places and their watches, only the new ones are looked at.
        const std::size_t first = m_list->size();
        m_list = list;
        std::vector<VaultEntryPtr> added;
        for (std::size_t i = first; i < list->size(); ++i) {
            const VaultEntryPtr& entry = (*list)[i];
            // Watching an entry twice would replace the stored listener ids, and the first
            // listeners could then no longer be removed.
            if (!m_watched.contains(entry.get())) {
                watch(entry);
            }
            m_listIndex.insert(entry.get(), static_cast<int>(i));
            if (matches(*entry)) {
                added.push_back(entry);
            }
        }
        if (added.empty()) {
            return;
        }
        flushChanges();
        const int at = count();
        beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
        for (VaultEntryPtr& entry : added) {
            // The position is read before the move below empties the pointer. New positions are
            // higher than those of earlier rows, so pushing to the end keeps the order.
            m_rowListIndex.push_back(m_listIndex.value(entry.get()));
            m_rows.push_back(std::move(entry));
        }
        endInsertRows();
        Q_EMIT countChanged();
        return;
    }

    // Entries that left the list stop being watched; new ones start.
    QHash<VaultEntry*, bool> present;
    present.reserve(static_cast<qsizetype>(list->size()));
    for (const VaultEntryPtr& entry : *list) {
        present.insert(entry.get(), true);
        if (!m_watched.contains(entry.get())) {
            watch(entry);
        }
    }
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (!present.contains(it.key())) {
            unwatch(it.value());
            it = m_watched.erase(it);
        } else {
            ++it;
        }
    }
    m_list = list;
    indexList();

    std::vector<VaultEntryPtr> wanted;
    wanted.reserve(list->size());
    for (const VaultEntryPtr& entry : *list) {
        if (matches(*entry)) {
            wanted.push_back(entry);
        }
    }
    applyRows(std::move(wanted));
}

// Rows A, B, C, D and wanted A, X, D share a prefix of 1 and a suffix of 1. That leaves an old
// middle of 2 and a new one of 1: rows 1 to 2 are removed, then X goes in at row 1.
void VaultEntryModel::applyRows(std::vector<VaultEntryPtr> wanted) {
    const int before = count();
    if (wanted == m_rows) {
        // The same rows: nothing moves, though earlier entries may have left or joined the
        // list around them.
        indexRows();
        return;
    }
    flushChanges();
    std::size_t prefix = 0;
    while (prefix < m_rows.size() && prefix < wanted.size() && m_rows[prefix] == wanted[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    // Only what the prefix left over may count towards the suffix; otherwise a row could be
    // counted in both and the middle sizes would wrap below zero.
    while (suffix < m_rows.size() - prefix && suffix < wanted.size() - prefix &&
           m_rows[m_rows.size() - 1 - suffix] == wanted[wanted.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::size_t oldMiddle = m_rows.size() - prefix - suffix;
    const std::size_t newMiddle = wanted.size() - prefix - suffix;
    if (oldMiddle > 0) {
        beginRemoveRows({}, static_cast<int>(prefix), static_cast<int>(prefix + oldMiddle - 1));
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(prefix),
                     m_rows.begin() + static_cast<std::ptrdiff_t>(prefix + oldMiddle));
        indexRows();
        endRemoveRows();
    }
    if (newMiddle > 0) {
        beginInsertRows({}, static_cast<int>(prefix), static_cast<int>(prefix + newMiddle - 1));
        m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(prefix),
                      wanted.begin() + static_cast<std::ptrdiff_t>(prefix),
                      wanted.begin() + static_cast<std::ptrdiff_t>(prefix + newMiddle));
        indexRows();
        endInsertRows();
    }
    if (count() != before) {
        Q_EMIT countChanged();
    }
}

void VaultEntryModel::entryChanged(VaultEntry* entry) {
    // A "sync" changes entries in list order: the row after the last one changed is tried
    // before the look-up.
    const std::size_t hint = static_cast<std::size_t>(m_nextChangedRow);
    // The hint is only a guess and is used when the row there really shows this entry. After row 4
    // changes, row 5 is tried next; after a miss of -1 the hint starts again at 0.
    const int row = hint < m_rows.size() && m_rows[hint].get() == entry ? m_nextChangedRow : rowOf(entry);
    m_nextChangedRow = row + 1;
    const bool shouldShow = matches(*entry);
    if (row >= 0 && shouldShow) {
        markChanged(row);
        return;
    }
    if (row < 0 && !shouldShow) {
        return;
    }
    // The row set changes from here on, and the pending range still counts in the old row numbers.
    flushChanges();
    if (row >= 0) {
        // It no longer matches the search.
        beginRemoveRows({}, row, row);
        m_rows.erase(m_rows.begin() + row);
        m_rowListIndex.erase(m_rowListIndex.begin() + row);
        endRemoveRows();
        Q_EMIT countChanged();
        return;
    }
    // It matches now: its row goes where the list's order puts it.
    const auto listed = m_listIndex.constFind(entry);
    if (listed == m_listIndex.cend()) {
        return; // changed while not in the shown list
    }
    // With rows at list positions 1 and 4, an entry at position 3 goes in as row 1, before the 4.
    const auto at = std::lower_bound(m_rowListIndex.begin(), m_rowListIndex.end(), *listed);
    const int newRow = static_cast<int>(at - m_rowListIndex.begin());
    beginInsertRows({}, newRow, newRow);
    m_rows.insert(m_rows.begin() + newRow, (*m_list)[static_cast<std::size_t>(*listed)]);
    m_rowListIndex.insert(m_rowListIndex.begin() + newRow, *listed);
    endInsertRows();
    Q_EMIT countChanged();
}

void VaultEntryModel::markChanged(int row) {
    // Rows 7 and then 2 give the range 2 to 7; the rows between are reported too, which costs a
    // refresh but misses nothing.
    if (m_changedFirst < 0) {
        m_changedFirst = m_changedLast = row;
    } else {
        m_changedFirst = std::min(m_changedFirst, row);
        m_changedLast = std::max(m_changedLast, row);
    }
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_flushQueued = false;
                flushChanges();
            },
            Qt::QueuedConnection);
    }
}

void VaultEntryModel::flushChanges() {
    if (m_changedFirst < 0) {
        return;
    }
    // The range is emptied before the signal, so a change made during it starts a new range.
    // m_changedLast has meaning only while m_changedFirst is not negative.
    const int first = std::exchange(m_changedFirst, -1);
    Q_EMIT dataChanged(index(first), index(m_changedLast), {NameRole, UsernameRole, UrlRole, SubtitleRole});
}

void VaultEntryModel::watch(const VaultEntryPtr& entry) {
    Watch w;
    w.entry = entry;
    VaultEntry* raw = entry.get();
    // The lambda holds the raw pointer; the Watch keeps the entry alive for as long as these
    // listeners are registered.
    const auto changed = [this, raw](const QString&) { entryChanged(raw); };
    w.name = entry->name.addListener(changed);
    w.username = entry->username.addListener(changed);
    w.url = entry->url.addListener(changed);
    w.notes = entry->notes.addListener(changed);
    m_watched.insert(raw, std::move(w));
}

void VaultEntryModel::unwatch(Watch& w) {
    w.entry->name.removeListener(w.name);
    w.entry->username.removeListener(w.username);
    w.entry->url.removeListener(w.url);
    w.entry->notes.removeListener(w.notes);
}

void VaultEntryModel::unwatchAll() {
    for (Watch& w : m_watched) {
        unwatch(w);
    }
    m_watched.clear();
}

int VaultEntryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant VaultEntryModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, which entry() turns into null, so no separate check is needed.
    const VaultEntryPtr shown = entry(index.row());
    if (!shown || index.column() != 0) {
        return {};
    }
    switch (role) {
    case EntryIdRole:
        return shown->id;
    case Qt::DisplayRole:
    case NameRole:
        return shown->name();
    case UsernameRole:
        return shown->username();
    case UrlRole:
        return shown->url();
    case SubtitleRole:
        return QStringLiteral("@") + shown->username() + QStringLiteral(" | ") + shown->url();
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultEntryModel::roleNames() const {
    return {
        {EntryIdRole, "entryId"}, {NameRole, "name"},         {UsernameRole, "username"},
        {UrlRole, "url"},         {SubtitleRole, "subtitle"},
    };
}

} // namespace tessaly
