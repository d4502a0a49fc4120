#pragma once

#include "json.h"
#include "store_keys.h"

#include <functional>
#include <memory>
#include <optional>
#include <QFile>
#include <QObject>
#include <QString>
#include <string>
#include <type_traits>

namespace tessaly {

// The persisted key-value store: one compact UTF-8 JSON object in "<container>.gs" with a
// backup copy in "<container>.bak", keys in first-written order. Writes are visible at once;
// the file is rewritten later, once per uninterrupted run of changes, one rewrite at a time.
// A rewrite replaces each file whole and counts as saved only once both reached the disk.
class KeyValueStore : public QObject {
    Q_OBJECT
public:
    // Makes the file object for a rewrite; tests pass one that fails part way. Called on the
    // store's worker thread, never on two threads at once.
    using FileFactory = std::function<std::unique_ptr<QFile>(const QString& path)>;
    // Pushes a written file to the disk, false (with `error` set) when the device did not take
    // it; by default the platform's sync. Tests pass one that fails. Called on the worker thread.
    using FileSync = std::function<bool(QFile& file, std::string& error)>;

    explicit KeyValueStore(QString folder, QString container = QStringLiteral("settings"),
                           FileFactory fileFactory = {}, FileSync fileSync = {}, QObject* parent = nullptr);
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

    // The same through the typed keys of storeKeys, which the program uses.
    template <typename T> bool hasData(StoreKey<T> key) const { return hasData(key.text()); }
    template <typename T> std::optional<T> read(StoreKey<T> key) const {
        if constexpr (std::is_same_v<T, QString>) {
            return readString(key.text());
        } else if constexpr (std::is_same_v<T, bool>) {
            return readBool(key.text());
        } else {
            static_assert(std::is_same_v<T, qint64>, "store values are texts, integers or booleans");
            return readInt(key.text());
        }
    }
    template <typename T> void write(StoreKey<T> key, const T& value) { write(key.text(), value); }
    template <typename T> void remove(StoreKey<T> key) { remove(key.text()); }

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
