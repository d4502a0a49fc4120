#pragma once

#include "json.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tessaly {

// The persisted key-value store: one compact UTF-8 JSON object in "<container>.gs" with a
// backup copy in "<container>.bak", keys in first-written order. Writes are visible at once;
// the file is rewritten later, once per uninterrupted run of changes, one rewrite at a time.
class KeyValueStore : public QObject {
    Q_OBJECT
public:
    // Makes the file object for a rewrite; tests pass one that fails part way. Called on the
    // store's worker thread, never on two threads at once.
    using FileFactory = std::function<std::unique_ptr<QFile>(const QString& path)>;

    explicit KeyValueStore(QString folder, QString container = QStringLiteral("settings"),
                           FileFactory fileFactory = {}, QObject* parent = nullptr);
    ~KeyValueStore() override;

    // Loads the file, recovering from the backup when it cannot be decoded. Run once.
    void open();

    QString storeFilePath() const;
    QString backupFilePath() const;

    bool hasData(const QString& key) const;
    std::optional<Json> read(const QString& key) const;
    std::optional<QString> readString(const QString& key) const;
    std::optional<qint64> readInt(const QString& key) const;
    std::optional<bool> readBool(const QString& key) const;

    void write(const QString& key, const Json& value);
    void write(const QString& key, const QString& value) { write(key, Json(value.toStdString())); }
    void write(const QString& key, qint64 value) { write(key, Json(value)); }
    void write(const QString& key, bool value) { write(key, Json(value)); }
    void remove(const QString& key);
    // Schedules a rewrite of the file without waiting for it.
    void save();

    // The content as it will be written: compact JSON text.
    QByteArray serialized() const;

    // Calls `done` once every change made before this call is on disk (ok) or a rewrite failed.
    void whenSaved(QObject* context, std::function<void(bool ok)> done);
    // Spins the event loop until pending rewrites finished; for start-up and tests.
    bool waitForSaved(int timeoutMs = 5000);

Q_SIGNALS:
    void rewriteFinished(bool ok);

private:
    void changed();
    void flush();
    void rewriteDone(quint64 seq, bool ok);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tessaly
