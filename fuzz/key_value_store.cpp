// The key-value store's load and its recovery from the backup file. The input holds both files'
// bytes; the store must end up with the store file's object when that decodes, else the backup's,
// else the empty object, write what it restored back to disk, and load it again the same.

#include "fuzz_qt.h"

#include <key_value_store.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace tessaly;

namespace {

QTemporaryDir& folder() {
    // tmpfs where there is one: the store syncs its files.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/tessaly-fuzz-XXXXXX")
                                                                        : QDir::tempPath() + QStringLiteral("/tessaly-fuzz-XXXXXX"));
    return dir;
}

void place(const QString& path, std::optional<QByteArray> bytes) {
    QFile::remove(path);
    if (!bytes)
        return;
    QFile file(path);
    fuzz::check(file.open(QIODevice::WriteOnly) && file.write(*bytes) == bytes->size(), "the fixture is written");
}

std::optional<Json> objectOf(const QByteArray& bytes) {
    try {
        Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (value.is_object())
            return value;
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietQt();
    fuzz::application();
    fuzz::check(folder().isValid(), "a temporary folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    // Byte 0: which files exist; bytes 1-2: where the store file's bytes end and the backup's begin.
    const std::string_view rest = fuzz::textOf(data + 3, size - 3);
    const std::size_t cut = std::min<std::size_t>(data[1] | (data[2] << 8), rest.size());
    const QByteArray stored = fuzz::bytesOf(rest.substr(0, cut));
    const QByteArray backup = fuzz::bytesOf(rest.substr(cut));
    const bool haveStore = (data[0] & 1) == 0;
    const bool haveBackup = (data[0] & 2) == 0;

    const QString dir = folder().path();
    QByteArray expected = "{}";
    {
        KeyValueStore store(dir);
        place(store.storeFilePath(), haveStore ? std::optional(stored) : std::nullopt);
        place(store.backupFilePath(), haveBackup ? std::optional(backup) : std::nullopt);
        store.open();

        std::optional<Json> fromStore = haveStore ? objectOf(stored) : std::nullopt;
        std::optional<Json> fromBackup = haveBackup ? objectOf(backup) : std::nullopt;
        if (fromStore)
            expected = fuzz::bytesOf(fromStore->dump());
        else if (fromBackup)
            expected = fuzz::bytesOf(fromBackup->dump());
        fuzz::check(store.serialized() == expected, "the store holds the first file that decodes, else nothing");
        fuzz::check(store.waitForSaved(), "what the store restored reaches the disk");
        if (!fromStore)
            fuzz::check(readAll(store.storeFilePath()) == expected, "a restored store is written back");
    }
    KeyValueStore again(dir);
    again.open();
    fuzz::check(again.serialized() == expected, "the next start reads the same content");
    fuzz::check(again.waitForSaved(), "the next start saves");
    return 0;
}
