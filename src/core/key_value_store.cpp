#include "key_value_store.h"

#include <algorithm>
#include <platform/file_lock.h>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <vector>

namespace tessaly {

namespace {

// Everything that is not an object counts as undecodable, like broken JSON does.
std::optional<Json> decodeObject(const QByteArray& bytes) {
    try {
        Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (value.is_object()) {
            return value;
        }
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

// Reads a whole file; nullopt when it cannot be opened (missing counts as empty for the caller).
std::optional<QByteArray> readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return QByteArray();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

bool rewriteStoreFile(QFile& file, const QByteArray& text) {
    if (!file.open(QIODevice::ReadWrite)) {
        qWarning().noquote()
            << QStringLiteral("Store file %1 cannot be opened: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    const int fd = file.handle();
    // Another instance of the program may rewrite the same file; a lock that cannot be
    // taken (some network folders) must not stop the user's changes from being saved.
    const bool locked = fd >= 0 && platform::lockFileDescriptor(fd);
    if (!locked) {
        qWarning().noquote() << QStringLiteral("Store file %1 could not be locked").arg(file.fileName());
    }
    bool ok = file.write(text) == text.size();
    ok = ok && file.resize(text.size()) && file.flush();
    if (!ok) {
        qWarning().noquote() << QStringLiteral("Store file %1 could not be written: %2")
                                    .arg(file.fileName(), file.errorString());
        // A torn write could leave text that still parses as a mix of old and new content;
        // an empty file is unmistakably broken, so the next start restores the backup.
        file.resize(0);
        file.flush();
    }
    if (locked) {
        platform::unlockFileDescriptor(fd);
    }
    file.close();
    return ok;
}

bool rewriteBackupFile(QFile& file, const QByteArray& text) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote()
            << QStringLiteral("Backup file %1 cannot be opened: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    const bool ok = file.write(text) == text.size() && file.flush();
    if (!ok) {
        qWarning().noquote() << QStringLiteral("Backup file %1 could not be written: %2")
                                    .arg(file.fileName(), file.errorString());
    }
    file.close();
    return ok;
}

} // namespace

struct KeyValueStore::Private {
    QString storePath;
    QString backupPath;
    FileFactory fileFactory;
    Json content = Json::object();

    // Every change gets the next number; a rewrite carries the number of the last change it holds.
    quint64 changeSeq = 0;
    quint64 submittedSeq = 0;
    quint64 completedSeq = 0;
    quint64 savedSeq = 0;
    bool flushScheduled = false;

    struct Waiter {
        QPointer<QObject> context;
        quint64 target;
        std::function<void(bool)> done;
    };
    std::vector<Waiter> waiters;

    // One worker thread: rewrites run in the order they were submitted, never two at a time.
    QThreadPool worker;

    std::unique_ptr<QFile> makeFile(const QString& path) const {
        return fileFactory ? fileFactory(path) : std::make_unique<QFile>(path);
    }
};

KeyValueStore::KeyValueStore(QString folder, QString container, FileFactory fileFactory, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    const QDir dir(folder);
    d->storePath = QDir::toNativeSeparators(dir.filePath(container + QStringLiteral(".gs")));
    d->backupPath = QDir::toNativeSeparators(dir.filePath(container + QStringLiteral(".bak")));
    d->fileFactory = std::move(fileFactory);
    d->worker.setMaxThreadCount(1);
    d->worker.setExpiryTimeout(-1);
}

KeyValueStore::~KeyValueStore() {
    // Changes made just before shutdown still reach the disk.
    if (d->flushScheduled) {
        flush();
    }
    d->worker.waitForDone();
}

void KeyValueStore::open() {
    d->content = Json::object();
    QDir().mkpath(QFileInfo(d->storePath).absolutePath());

    std::optional<QByteArray> stored;
    {
        QFile file(d->storePath);
        // Opening for writing creates the file when it is missing.
        if (file.open(QIODevice::ReadWrite) || file.open(QIODevice::ReadOnly)) {
            stored = file.readAll();
        } else {
            qWarning().noquote()
                << QStringLiteral("Store file %1 cannot be opened: %2").arg(d->storePath, file.errorString());
        }
    }
    const std::optional<QByteArray> backup = readWholeFile(d->backupPath);
    const bool backupHasText = backup && !backup->isEmpty();

    if (stored && stored->isEmpty() && !backupHasText) {
        // A fresh machine: the file starts as the empty object.
        changed();
        return;
    }
    if (stored && !stored->isEmpty()) {
        if (auto decoded = decodeObject(*stored)) {
            d->content = std::move(*decoded);
            return;
        }
    }
    // Undecodable, unreadable, or emptied while a backup still holds the last good copy.
    qWarning().noquote()
        << QStringLiteral("Store file %1 is damaged; restoring it from %2").arg(d->storePath, d->backupPath);
    if (backupHasText) {
        if (auto decoded = decodeObject(*backup)) {
            d->content = std::move(*decoded);
        }
    }
    changed();
}

QString KeyValueStore::storeFilePath() const {
    return d->storePath;
}

QString KeyValueStore::backupFilePath() const {
    return d->backupPath;
}

bool KeyValueStore::hasData(const QString& key) const {
    const auto it = d->content.find(key.toStdString());
    return it != d->content.end() && !it->is_null();
}

std::optional<Json> KeyValueStore::read(const QString& key) const {
    const auto it = d->content.find(key.toStdString());
    if (it == d->content.end() || it->is_null()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<QString> KeyValueStore::readString(const QString& key) const {
    const auto value = read(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return toQString(value->get_ref<const std::string&>());
}

std::optional<qint64> KeyValueStore::readInt(const QString& key) const {
    const auto value = read(key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    return value->get<qint64>();
}

std::optional<bool> KeyValueStore::readBool(const QString& key) const {
    const auto value = read(key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

void KeyValueStore::write(const QString& key, const Json& value) {
    // ordered_json keeps an overwritten key where it was first written.
    d->content[key.toStdString()] = value;
    changed();
}

void KeyValueStore::remove(const QString& key) {
    d->content.erase(key.toStdString());
    changed();
}

void KeyValueStore::save() {
    changed();
}

QByteArray KeyValueStore::serialized() const {
    const std::string text = d->content.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void KeyValueStore::whenSaved(QObject* context, std::function<void(bool ok)> done) {
    if (!context) {
        context = this;
    }
    const quint64 target = d->changeSeq;
    const bool pending = d->flushScheduled || d->submittedSeq > d->completedSeq;
    if (d->savedSeq >= target || !pending) {
        // Either everything is on disk already, or the last rewrite failed and nothing is
        // pending that could still bring these changes there.
        const bool ok = d->savedSeq >= target;
        QMetaObject::invokeMethod(
            context, [done = std::move(done), ok] { done(ok); }, Qt::QueuedConnection);
        return;
    }
    d->waiters.push_back({context, target, std::move(done)});
}

bool KeyValueStore::waitForSaved(int timeoutMs) {
    QEventLoop loop;
    std::optional<bool> result;
    whenSaved(&loop, [&](bool ok) {
        result = ok;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!result) {
        loop.exec();
    }
    return result.value_or(false);
}

void KeyValueStore::changed() {
    ++d->changeSeq;
    if (d->flushScheduled) {
        return;
    }
    d->flushScheduled = true;
    // Everything changed until control returns to the event loop goes into this one rewrite.
    QMetaObject::invokeMethod(
        this, [this] { flush(); }, Qt::QueuedConnection);
}

void KeyValueStore::flush() {
    if (!d->flushScheduled) {
        return;
    }
    d->flushScheduled = false;
    d->submittedSeq = d->changeSeq;
    const quint64 seq = d->submittedSeq;
    const QByteArray text = serialized();
    d->worker.start([this, seq, text] {
        bool ok = false;
        {
            // Files are made and used on the worker thread only.
            const auto storeFile = d->makeFile(d->storePath);
            ok = storeFile && rewriteStoreFile(*storeFile, text);
        }
        // The backup keeps the last good copy unless the store file took the new text.
        if (ok) {
            const auto backupFile = d->makeFile(d->backupPath);
            ok = backupFile && rewriteBackupFile(*backupFile, text);
        }
        // The destructor waits for this worker before the object goes away.
        QMetaObject::invokeMethod(
            this, [this, seq, ok] { rewriteDone(seq, ok); }, Qt::QueuedConnection);
    });
}

void KeyValueStore::rewriteDone(quint64 seq, bool ok) {
    d->completedSeq = seq;
    if (ok) {
        d->savedSeq = std::max(d->savedSeq, seq);
    }
    // Take the finished waiters out first: a callback may register a new one.
    std::vector<Private::Waiter> finished;
    std::erase_if(d->waiters, [&](Private::Waiter& waiter) {
        if (waiter.target > seq) {
            return false;
        }
        finished.push_back(std::move(waiter));
        return true;
    });
    Q_EMIT rewriteFinished(ok);
    for (auto& waiter : finished) {
        if (waiter.context) {
            waiter.done(ok);
        }
    }
}

} // namespace tessaly
