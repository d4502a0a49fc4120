#include "key_value_store.h"

#include <algorithm>
#include <platform/durable_file.h>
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

// The temporary file a rewrite fills before it takes the place of `target`. A name of its own per
// target; a copy left by a rewrite that was cut short is overwritten by the next one.
QString temporaryPathFor(const QString& target) {
    return target + QStringLiteral(".tmp");
}

} // namespace

struct KeyValueStore::Private {
    QString storePath;
    QString backupPath;
    FileFactory fileFactory;
    FileSync fileSync;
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

    bool syncFile(QFile& file, std::string& error) const {
        return fileSync ? fileSync(file, error) : platform::syncFileToDisk(file.handle(), &error);
    }

    bool replaceWholeFile(const QString& target, const QByteArray& text) const;
};

// Puts `text` in place of `target` whole: written to a temporary file, pushed to the disk, then
// renamed over the target durably. A kill or a power failure at any point leaves the old file
// or the new one under the target's name, never a mix; a failure at any step leaves the old
// one and reports false.
bool KeyValueStore::Private::replaceWholeFile(const QString& target, const QByteArray& text) const {
    const QString temporary = temporaryPathFor(target);
    QString problem;
    {
        const auto file = makeFile(temporary);
        if (!file || !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            problem = file ? file->errorString() : QStringLiteral("no file");
        } else if (file->write(text) != text.size() || !file->flush()) {
            problem = file->errorString();
        } else if (std::string error; !syncFile(*file, error)) {
            problem = QStringLiteral("not flushed to the disk: ") + QString::fromStdString(error);
        }
    }
    if (problem.isEmpty()) {
        std::string error;
        if (platform::replaceFileDurably(QDir::toNativeSeparators(temporary).toStdString(),
                                         QDir::toNativeSeparators(target).toStdString(), &error)) {
            return true;
        }
        problem = QStringLiteral("not put in place: ") + QString::fromStdString(error);
    }
    qWarning().noquote() << QStringLiteral("%1 could not be saved: %2").arg(target, problem);
    QFile::remove(temporary);
    return false;
}

KeyValueStore::KeyValueStore(QString folder, QString container, FileFactory fileFactory, FileSync fileSync,
                             QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    const QDir dir(folder);
    d->storePath = QDir::toNativeSeparators(dir.filePath(container + QStringLiteral(".gs")));
    d->backupPath = QDir::toNativeSeparators(dir.filePath(container + QStringLiteral(".bak")));
    d->fileFactory = std::move(fileFactory);
    d->fileSync = std::move(fileSync);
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

    // A missing file reads as empty; the first rewrite creates it whole.
    const std::optional<QByteArray> stored = readWholeFile(d->storePath);
    if (!stored) {
        qWarning().noquote() << QStringLiteral("Store file %1 cannot be read").arg(d->storePath);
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
        // Files are made and used on the worker thread only. The backup keeps the last good
        // copy unless the store file took the new text; a rewrite counts as saved only once
        // both are on the disk.
        const bool ok = d->replaceWholeFile(d->storePath, text) && d->replaceWholeFile(d->backupPath, text);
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
