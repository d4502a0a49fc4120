#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <records.h>
#include <vector>

namespace tessaly {

// The Material Icons ligature that draws a vault icon. The names on the wire follow another
// icon set's naming ("school_outlined"), so they are not always ligatures of the font.
QString materialIconName(VaultIcon icon);

// The cards of one section of the vault list: one row per record whose name matches the
// filter, in list order. A row keeps what the record held when the rows were built, as a card
// does; the owner rebuilds the rows when the list is replaced.
class VaultListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the vault list screen")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        IconNameRole,
        LockedRole,
        SyncedRole,
        // Position of the record in its global list, which differs from the row while filtered.
        RecordIndexRole,
    };
    Q_ENUM(Role)

    explicit VaultListModel(QObject* parent = nullptr);

    // Takes the records of the list and rebuilds the rows.
    void setRecords(std::vector<VaultPtr> records);
    // Keeps the records whose name contains `text`, ignoring case; empty keeps all.
    void setFilter(const QString& text);
    QString filter() const { return m_filter; }

    // The record shown in `row`, or null for a row that does not exist.
    VaultPtr record(int row) const;
    int count() const { return static_cast<int>(m_rows.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    struct Row {
        VaultPtr record;
        int recordIndex = 0;
        QString title;
        QString iconName;
        bool locked = false;
        bool synced = false;
    };

    void rebuild();

    std::vector<VaultPtr> m_records;
    QString m_filter;
    std::vector<Row> m_rows;
};

} // namespace tessaly
