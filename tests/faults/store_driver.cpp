#include "fault_driver.h"

#include <core/key_value_store.h>
#include <QDir>
#include <QFile>

namespace tessaly::faults {

namespace {

// The content of step n is a function of n alone, so a loaded copy can be checked whole: a
// number, a fixed-length token and a padding whose length varies from step to step (the file
// grows and shrinks, at times past one page) all have to agree.
QString tokenFor(qint64 n) {
    return QStringLiteral("%1").arg(n * 7919, 64, 16, QLatin1Char('0'));
}

QString paddingFor(qint64 n) {
    const int length = static_cast<int>((static_cast<quint64>(n) * 2654435761u) % 9000u) + 1;
    return QString(length, QLatin1Char(static_cast<char>('a' + n % 26)));
}

void writeStep(KeyValueStore& store, qint64 n) {
    store.write(QStringLiteral("n"), n);
    store.write(QStringLiteral("authToken"), tokenFor(n));
    store.write(QStringLiteral("padding"), paddingFor(n));
}

// The step a content holds, or -1 when it is not one whole step (garbage); 0 for the empty object.
qint64 stepOf(const Json& content) {
    if (content.is_object() && content.empty()) {
        return 0;
    }
    const auto n = content.find("n");
    const auto token = content.find("authToken");
    const auto padding = content.find("padding");
    if (!content.is_object() || content.size() != 3 || n == content.end() || !n->is_number_integer() ||
        token == content.end() || !token->is_string() || padding == content.end() || !padding->is_string()) {
        return -1;
    }
    const qint64 step = n->get<qint64>();
    const bool whole = step > 0 && toQString(token->get_ref<const std::string&>()) == tokenFor(step) &&
                       toQString(padding->get_ref<const std::string&>()) == paddingFor(step);
    return whole ? step : -1;
}

// "missing", "undecodable", "garbage" or "step N" for one file read on its own.
QString describeFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return QStringLiteral("missing");
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unreadable");
    }
    const QByteArray bytes = file.readAll();
    const Json content = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (content.is_discarded() || !content.is_object()) {
        return QStringLiteral("undecodable");
    }
    const qint64 step = stepOf(content);
    return step < 0 ? QStringLiteral("garbage") : QStringLiteral("step %1").arg(step);
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<unreadable>");
}

// Rewrites the store over and over, saying each step once both files hold it on the disk.
int rewriteForever(const QString& folder) {
    KeyValueStore store(folder);
    store.open();
    const qint64 start = stepOf(Json::parse(store.serialized().toStdString()));
    say(QStringLiteral("start %1").arg(start));
    if (start < 0) {
        return 1;
    }
    for (qint64 n = start + 1;; ++n) {
        writeStep(store, n);
        if (!store.waitForSaved(30'000)) {
            say(QStringLiteral("failed %1").arg(n));
            return 1;
        }
        say(QStringLiteral("saved %1").arg(n));
    }
}

// What each file holds on its own, then what the store loads from them.
int check(const QString& folder) {
    KeyValueStore store(folder);
    const QString gs = describeFile(store.storeFilePath());
    const QString bak = describeFile(store.backupFilePath());
    store.open();
    const qint64 loaded = stepOf(Json::parse(store.serialized().toStdString()));
    say(QStringLiteral("gs %1; bak %2; loaded %3").arg(gs, bak).arg(loaded));
    return loaded < 0 ? 1 : 0;
}

int seed(const QString& folder) {
    KeyValueStore store(folder);
    store.open();
    writeStep(store, 1);
    const bool saved = store.waitForSaved(30'000);
    say(saved ? QStringLiteral("saved 1") : QStringLiteral("failed 1"));
    return saved ? 0 : 1;
}

// On a folder that can take no more (full or read-only): a save fails and says so, both files
// keep their bytes, no temporary file is left, the values stay in memory and the process goes
// on. With `filler`, that file is then removed and the next save must succeed.
int limits(const QString& folder, const QString& filler) {
    KeyValueStore store(folder);
    const QByteArray storeBefore = fileBytes(store.storeFilePath());
    const QByteArray backupBefore = fileBytes(store.backupFilePath());
    store.open();
    int failures = 0;
    const auto expect = [&](bool condition, const QString& what) {
        say(QStringLiteral("%1 %2").arg(condition ? QStringLiteral("ok") : QStringLiteral("FAIL"), what));
        failures += condition ? 0 : 1;
    };
    expect(stepOf(Json::parse(store.serialized().toStdString())) == 1, QStringLiteral("the seeded step loads"));
    for (qint64 n : {2, 3}) {
        writeStep(store, n);
        expect(!store.waitForSaved(30'000), QStringLiteral("save of step %1 reports a failure").arg(n));
        expect(fileBytes(store.storeFilePath()) == storeBefore, QStringLiteral("store file unchanged"));
        expect(fileBytes(store.backupFilePath()) == backupBefore, QStringLiteral("backup file unchanged"));
        expect(QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden).isEmpty(),
               QStringLiteral("no temporary file left"));
        expect(store.readInt(QStringLiteral("n")) == n, QStringLiteral("step %1 still in memory").arg(n));
    }
    if (!filler.isEmpty()) {
        expect(QFile::remove(filler), QStringLiteral("filler removed"));
        store.save();
        expect(store.waitForSaved(30'000), QStringLiteral("with room again, the save succeeds"));
        expect(describeFile(store.storeFilePath()) == QStringLiteral("step 3"), QStringLiteral("store holds step 3"));
        expect(describeFile(store.backupFilePath()) == QStringLiteral("step 3"),
               QStringLiteral("backup holds step 3"));
    }
    say(QStringLiteral("still running; %1 failed checks").arg(failures));
    return failures == 0 ? 0 : 1;
}

} // namespace

int runStore(const QString& command, const QStringList& arguments) {
    if (arguments.isEmpty()) {
        return 2;
    }
    const QString folder = arguments.first();
    if (command == QLatin1String("store-rewrite")) {
        return rewriteForever(folder);
    }
    if (command == QLatin1String("store-check")) {
        return check(folder);
    }
    if (command == QLatin1String("store-seed")) {
        return seed(folder);
    }
    if (command == QLatin1String("store-limits")) {
        return limits(folder, arguments.value(1));
    }
    return 2;
}

} // namespace tessaly::faults
