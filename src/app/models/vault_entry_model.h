#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <records.h>
#include <vector>

namespace tessaly {

// The rows of an open vault: one per entry, in list order, narrowed by an optional search.
// It follows the vault as it changes: a replaced entry list becomes row inserts and removals
// (the rows that stay keep their place, so the view keeps its scroll position and selection),
// and an entry changed in place updates its own row, or enters or leaves the search's rows.
// Changes in place are told to the view once per turn of the event loop, as one range: a
// "sync" that renames every entry costs the view one update, not one per entry.
// The password is never a role: nothing in the list can show it.
class VaultEntryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the vault detail screen")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        EntryIdRole = Qt::UserRole + 1,
        NameRole,
        UsernameRole,
        UrlRole,
        // "@" + user name + " | " + URL.
        SubtitleRole,
    };
    Q_ENUM(Role)

    explicit VaultEntryModel(QObject* parent = nullptr);
    ~VaultEntryModel() override;

    // Follows this vault's entries from now on; null shows nothing.
    void setVault(VaultPtr vault);
    // Keeps the entries whose name, user name, URL or notes contain the text, trimmed and in
    // any case; never matches on the password. Empty keeps all.
    void setFilter(const QString& text);
    QString filter() const { return m_filter; }

    VaultEntryPtr entry(int row) const;
    // The row that shows this entry, or -1.
    int rowOf(const VaultEntry* entry) const;
    int count() const { return static_cast<int>(m_rows.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    struct Watch {
        VaultEntryPtr entry;
        Observable<QString>::ListenerId name = 0, username = 0, url = 0, notes = 0;
    };

    bool matches(const VaultEntry& entry) const;
    void listReplaced(const VaultEntryList& list);
    void entryChanged(VaultEntry* entry);
    void markChanged(int row);
    // Tells the view now of the rows changed in place since it was last told: before any row
    // moves, and at the latest on the next turn of the event loop.
    void flushChanges();
    void watch(const VaultEntryPtr& entry);
    void unwatch(Watch& watch);
    void unwatchAll();
    // Brings the rows to `wanted` with removals and inserts around the common prefix and suffix.
    void applyRows(std::vector<VaultEntryPtr> wanted);
    // Positions of the entries in the current list, and of each row's entry there.
    void indexList();
    void indexRows();

    VaultPtr m_vault;
    Observable<VaultEntryList>::ListenerId m_listListener = 0;
    VaultEntryList m_list;
    QHash<VaultEntry*, Watch> m_watched;
    std::vector<VaultEntryPtr> m_rows;
    QHash<const VaultEntry*, int> m_listIndex;
    std::vector<int> m_rowListIndex; // ascending: rows keep the list's order
    QString m_filter;                // trimmed
    int m_changedFirst = -1, m_changedLast = -1; // rows changed in place, not yet told
    bool m_flushQueued = false;
    int m_nextChangedRow = 0; // where the next change in place is looked for first
};

} // namespace tessaly
