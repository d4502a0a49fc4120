/*
 * Tests the sealing of values with a data key and the key's life as a file. The first half works
 * in memory with fixed keys: it seals a value, changes one thing (a byte, the context or the key)
 * and expects open() to return nothing. The second half writes key files into a temporary folder
 * of each test's own and checks what create() leaves on disk and which files load() turns down, by
 * the text of the exception. Cases that need a file of another user are skipped unless run as
 * root.
 */
#include "service/storage/data_key.h"

#include <filesystem>
#include <fstream>
#include <QTemporaryDir>
#include <QtTest>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaly::service;
namespace fs = std::filesystem;

namespace {

// Equal fills give equal keys, so a test can make the same key twice, and keyOf(7) and keyOf(8)
// are sure to differ.
DataKey keyOf(unsigned char fill) {
    std::array<unsigned char, DataKey::size> bytes{};
    bytes.fill(fill);
    return DataKey(bytes);
}

// The unnamed stream is destroyed at the end of its statement, so the bytes are written and the
// file closed before the mode changes. The mode is set with chmod because the umask would cut bits
// from one given at creation.
void writeFile(const fs::path& file, const std::string& bytes, mode_t mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(file.c_str(), mode);
}

// The message of the exception `f` throws, or an empty text when it throws none.
template <typename F> QString errorOf(F&& f) {
    // Only std::runtime_error and what derives from it is caught; an exception of another type
    // leaves this function and fails the test.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once for each row.
class TestDataKey : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sealedValuesOpen_data();
    void sealedValuesOpen();
    void everySealUsesAFreshNonce();
    void alteredValuesDoNotOpen_data();
    void alteredValuesDoNotOpen();
    void valuesAreBoundToTheirContext();
    void anotherKeyDoesNotOpen();
    void createWritesAPrivateKeyThatLoadReads();
    void createNeverReplacesAKey();
    void loadRefusesUnsafeOrBrokenFiles_data();
    void loadRefusesUnsafeOrBrokenFiles();
    void loadRefusesAFileOfAnotherUser();
    void serviceManagerCredentialIsTakenAsItIs_data();
    void serviceManagerCredentialIsTakenAsItIs();
};

void TestDataKey::sealedValuesOpen_data() {
    QTest::addColumn<QByteArray>("plaintext");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short") << QByteArray("hunter2");
    // The length is given because the text starts with a NUL, at which the constructor would
    // otherwise stop and yield an empty array.
    QTest::newRow("binary") << QByteArray("\0\x01\xff\x80 x", 6);
    QTest::newRow("long") << QByteArray(100000, 'n');
}

void TestDataKey::sealedValuesOpen() {
    QFETCH(QByteArray, plaintext);
    const auto key = keyOf(7);
    const std::string_view text(plaintext.constData(), plaintext.size());
    const auto sealed = key.seal(text, "ctx");
    // Sealing adds a fixed number of bytes whatever the length, so the empty row gives exactly
    // DataKey::overhead bytes and the long one 100000 more.
    QCOMPARE(sealed.size(), text.size() + DataKey::overhead);
    // An empty text is found at position 0 of any string, so the search would fail for that row; a
    // very short one could also turn up by chance.
    if (text.size() >= 4) {
        QVERIFY(sealed.find(text) == std::string::npos);
    }
    const auto opened = key.open(sealed, "ctx");
    QVERIFY(opened.has_value());
    QCOMPARE(*opened, std::string(text));
}

void TestDataKey::everySealUsesAFreshNonce() {
    const auto key = keyOf(7);
    const auto a = key.seal("same", "ctx");
    const auto b = key.seal("same", "ctx");
    // Byte 0 is the format byte, the same in both values, so the nonce is compared from byte 1 on.
    QVERIFY(a.substr(1, DataKey::nonceSize) != b.substr(1, DataKey::nonceSize));
    QVERIFY(a != b);
}

void TestDataKey::alteredValuesDoNotOpen_data() {
    QTest::addColumn<int>("offset"); // byte to flip; -1 cuts the last byte off, -2 leaves overhead - 1 bytes
    // A sealed value is the format byte, the nonce, the ciphertext and the tag, in that order;
    // `body` is where the ciphertext starts.
    const int body = 1 + int(DataKey::nonceSize);
    QTest::newRow("format byte") << 0;
    QTest::newRow("nonce") << 5;
    QTest::newRow("ciphertext") << body + 2;
    // The plaintext has ten bytes and the ciphertext as many, so the tag starts at body + 10 and
    // this hits its fourth byte.
    QTest::newRow("tag") << body + 10 + 3;
    QTest::newRow("truncated") << -1;
    QTest::newRow("shorter than nonce and tag") << -2;
}

void TestDataKey::alteredValuesDoNotOpen() {
    QFETCH(int, offset);
    const auto key = keyOf(7);
    auto sealed = key.seal("ten bytes!", "ctx");
    if (offset == -1) {
        sealed.pop_back();
    } else if (offset == -2) {
        // One byte less than a sealed empty text, so a whole nonce and tag cannot both be there.
        // open() has to notice this from the length.
        sealed.resize(DataKey::overhead - 1);
    } else {
        // XOR with 1 flips the lowest bit, so the byte is sure to change whatever its random value
        // was.
        sealed[std::size_t(offset)] = char(sealed[std::size_t(offset)] ^ 0x01);
    }
    QVERIFY(!key.open(sealed, "ctx").has_value());
}

void TestDataKey::valuesAreBoundToTheirContext() {
    const auto key = keyOf(7);
    const auto sealed = key.seal("secret", "entry/password/1");
    QVERIFY(!key.open(sealed, "entry/username/1").has_value());
    QVERIFY(!key.open(sealed, "entry/password/2").has_value());
    QVERIFY(!key.open(sealed, "").has_value());
    // Shows that the value itself is intact, so the refusals above come from the context alone.
    QVERIFY(key.open(sealed, "entry/password/1").has_value());
}

void TestDataKey::anotherKeyDoesNotOpen() {
    const auto sealed = keyOf(7).seal("secret", "ctx");
    QVERIFY(!keyOf(8).open(sealed, "ctx").has_value());
}

void TestDataKey::createWritesAPrivateKeyThatLoadReads() {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "data.key";
    const auto created = DataKey::create(file);
    struct stat st {};
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(st.st_size, off_t(DataKey::size));
    // concat() appends to the name without a separator, which makes data.key.new; no such file may
    // remain once the key is in place.
    QVERIFY(!fs::exists(fs::path(file).concat(".new")));
    const auto loaded = DataKey::load(file);
    // Sealing with one object and opening with the other shows that both hold the same key,
    // without reading the key's bytes.
    QCOMPARE(*loaded.open(created.seal("x", "c"), "c"), std::string("x"));

    // A umask that takes even the owner's bits does not leave an unreadable key behind.
    const fs::path strict = fs::path(dir.path().toStdString()) / "strict.key";
    // 0600 under this umask becomes 0400, so the mode check below fails if create() relies on the
    // mode given at opening. The umask belongs to the whole process and is put back before any
    // check can leave the function early.
    const mode_t previous = ::umask(0377);
    const auto strictKey = DataKey::create(strict);
    ::umask(previous);
    QCOMPARE(::stat(strict.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(*DataKey::load(strict).open(strictKey.seal("y", "c"), "c"), std::string("y"));

    // Another created key is another key.
    const fs::path other = fs::path(dir.path().toStdString()) / "other.key";
    QVERIFY(!DataKey::create(other).open(created.seal("x", "c"), "c").has_value());
}

// Values sealed with a lost key could not be opened again. After the refused second create(), the
// key is therefore read back from the file and must still open what the first one sealed.
void TestDataKey::createNeverReplacesAKey() {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "data.key";
    const auto first = DataKey::create(file);
    const auto sealed = first.seal("x", "c");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, DataKey::create(file));
    QVERIFY(DataKey::load(file).open(sealed, "c").has_value());
}

// `kind` tells the test how to make the file, and `reason` is a part of the message that load()
// must give. Each row has one thing wrong, so the message shows which check refused the file.
void TestDataKey::loadRefusesUnsafeOrBrokenFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("world-readable") << QStringLiteral("mode 0644") << QStringLiteral("group or others");
    QTest::newRow("group-readable") << QStringLiteral("mode 0640") << QStringLiteral("group or others");
    QTest::newRow("other-writable") << QStringLiteral("mode 0602") << QStringLiteral("group or others");
    QTest::newRow("short") << QStringLiteral("31 bytes") << QStringLiteral("31 bytes, expected 32");
    QTest::newRow("long") << QStringLiteral("33 bytes") << QStringLiteral("33 bytes, expected 32");
    QTest::newRow("empty") << QStringLiteral("0 bytes") << QStringLiteral("0 bytes, expected 32");
    QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("cannot be opened");
    QTest::newRow("directory") << QStringLiteral("directory") << QStringLiteral("not a regular file");
    QTest::newRow("symlink") << QStringLiteral("symlink") << QStringLiteral("cannot be opened");
}

void TestDataKey::loadRefusesUnsafeOrBrokenFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const fs::path base(dir.path().toStdString());
    const fs::path file = base / "data.key";
    const std::string goodBytes(DataKey::size, 'k');
    if (kind.startsWith(QStringLiteral("mode "))) {
        // The digits after "mode " are read as octal: "mode 0640" gives 0640, not the decimal 640.
        writeFile(file, goodBytes, mode_t(kind.mid(5).toUInt(nullptr, 8)));
    } else if (kind.endsWith(QStringLiteral(" bytes"))) {
        // The number before the space is the file's size. The mode is the accepted 0600, so only
        // the size can be at fault.
        writeFile(file, std::string(kind.section(QLatin1Char(' '), 0, 0).toUInt(), 'k'), 0600);
    } else if (kind == QStringLiteral("directory")) {
        fs::create_directory(file);
    } else if (kind == QStringLiteral("symlink")) {
        // The target would load on its own, so what is refused is the link. For "missing" no
        // branch applies and no file is made.
        writeFile(base / "real.key", goodBytes, 0600);
        fs::create_symlink(base / "real.key", file);
    }
    const QString message = errorOf([&] { DataKey::load(file); });
    QVERIFY2(message.contains(reason), qPrintable(message));
    // The message must also name the file, so that whoever reads it knows which one to look at.
    QVERIFY2(message.contains(QString::fromStdString(file.string())), qPrintable(message));
}

void TestDataKey::loadRefusesAFileOfAnotherUser() {
    if (::geteuid() != 0) {
        QSKIP("needs root to give the file to another user");
    }
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "data.key";
    writeFile(file, std::string(DataKey::size, 'k'), 0600);
    // Size and mode are those of a good key, which leaves the owner as the only reason to refuse.
    QCOMPARE(::chown(file.c_str(), 65534, 65534), 0);
    const QString message = errorOf([&] { DataKey::load(file); });
    QVERIFY2(message.contains(QStringLiteral("owned by another user")), qPrintable(message));
}

void TestDataKey::serviceManagerCredentialIsTakenAsItIs_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<int>("bytes");
    // Under the default access this row fails for its group bit and the next for its owner. The
    // short row is refused under either.
    QTest::newRow("read by its group (an ACL's mask)") << 0440 << false << int(DataKey::size);
    QTest::newRow("another user's (root's, with an ACL)") << 0400 << true << int(DataKey::size);
    QTest::newRow("short") << 0400 << false << 31;
}

// Who may read a credential is the service manager's business; its size is still ours.
void TestDataKey::serviceManagerCredentialIsTakenAsItIs() {
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(int, bytes);
    if (otherOwner && ::geteuid() != 0) {
        QSKIP("needs root to give the file to another user");
    }
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "data.key";
    writeFile(file, std::string(std::size_t(bytes), 'k'), 0600);
    if (otherOwner) {
        QCOMPARE(::chown(file.c_str(), 65534, 65534), 0);
    }
    ::chmod(file.c_str(), mode_t(mode));
    // Only the short row comes here; it stops at the size check, since there is no key to go on
    // with.
    if (bytes != int(DataKey::size)) {
        const QString message = errorOf([&] { DataKey::load(file, DataKey::Access::ServiceManager); });
        QVERIFY2(message.contains(QStringLiteral("expected 32")), qPrintable(message));
        return;
    }
    const DataKey key = DataKey::load(file, DataKey::Access::ServiceManager);
    QCOMPARE(key.open(key.seal("value", "context"), "context"), std::optional<std::string>("value"));
    // Read as an owner's own file, the same one is refused.
    QVERIFY(!errorOf([&] { DataKey::load(file); }).isEmpty());
}

QTEST_GUILESS_MAIN(TestDataKey)
#include "tst_data_key.moc"
