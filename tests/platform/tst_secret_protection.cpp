// The key-file side of secret protection. The keyring side runs in tst_keyring under private
// session buses, so these tests never touch the keyring of the person running them.
#include "platform/secret_protection.h"

#include <cstdlib>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace tessaly::platform;
using namespace Qt::StringLiterals;

namespace {

constexpr std::string_view token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl";
const std::string keyFileHeader = std::string(protectedPrefix) + "keyfile:";

std::string toStd(const QByteArray& bytes) {
    return bytes.toStdString();
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

// Re-encodes a protected value with one payload byte changed.
std::string withPayloadByteFlipped(const std::string& value, qsizetype fromEnd) {
    const std::string header = keyFileHeader;
    QByteArray payload = QByteArray::fromBase64(QByteArray::fromStdString(value.substr(header.size())));
    payload[payload.size() - fromEnd] = static_cast<char>(payload[payload.size() - fromEnd] ^ 0x01);
    return header + payload.toBase64().toStdString();
}

} // namespace

class TestSecretProtection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_base.isValid()); }

    // Every test row starts without a key.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>(m_base.filePath(u"row"_s));
        QVERIFY(m_dir->isValid());
        m_keyFolder = m_dir->filePath(u"data/tessaly"_s);
    }

    void roundTrip_data() {
        QTest::addColumn<QByteArray>("secret");
        QTest::newRow("token") << QByteArray::fromStdString(std::string(token));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                             "e \xf0\x9f\x94\x91");
        QTest::newRow("NUL bytes") << QByteArray("a\0b\0c", 5);
        QTest::newRow("long") << QByteArray(20000, 'x');
    }

    void roundTrip() {
        QFETCH(QByteArray, secret);
        auto protector = makeProtector();
        const auto value = protector->protect(toStd(secret));
        QVERIFY(value);
        QVERIFY(value->starts_with(keyFileHeader));
        QVERIFY(isProtectedValue(*value));
        if (secret.size() >= 4) {
            QVERIFY(value->find(toStd(secret)) == std::string::npos);
        }
        QCOMPARE(protector->unprotect(*value), std::optional<std::string>(toStd(secret)));
        // The key outlives the protector: a later run opens what this one sealed.
        QCOMPARE(makeProtector()->unprotect(*value), std::optional<std::string>(toStd(secret)));
    }

    void keyFileIsForTheUserAlone() {
        QVERIFY(makeProtector()->protect(token));
        const QString keyFile = m_keyFolder + u"/protection.key"_s;
        QCOMPARE(modeOf(m_keyFolder), mode_t(0700));
        QCOMPARE(modeOf(keyFile), mode_t(0600));
        QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
        // Nothing but the key is left behind, not even the file it was written to first.
        QCOMPARE(QDir(m_keyFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"protection.key"_s});
    }

    void openFolderIsTightened() {
        QVERIFY(QDir().mkpath(m_keyFolder));
        QVERIFY(::chmod(QFile::encodeName(m_keyFolder).constData(), 0755) == 0);
        QVERIFY(makeProtector()->protect(token));
        QCOMPARE(modeOf(m_keyFolder), mode_t(0700));
    }

    void eachProtectionDiffers() {
        auto protector = makeProtector();
        const auto first = protector->protect(token);
        const auto second = protector->protect(token);
        QVERIFY(first && second);
        QVERIFY(*first != *second);
        QCOMPARE(protector->unprotect(*first), std::optional<std::string>(token));
        QCOMPARE(protector->unprotect(*second), std::optional<std::string>(token));
    }

    // The values are made once, under one key folder that all rows share.
    void damagedValueDoesNotOpen_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("opens");
        const std::string good = *sharedProtector()->protect(token);
        const std::string payload = good.substr(keyFileHeader.size());
        const std::string prefix(protectedPrefix);

        QTest::newRow("intact") << QByteArray::fromStdString(good) << true;
        QTest::newRow("plain token") << QByteArray::fromStdString(std::string(token)) << false;
        QTest::newRow("other prefix")
            << QByteArray::fromStdString("!tsly-protectex:keyfile:" + payload) << false;
        QTest::newRow("unknown scheme") << QByteArray::fromStdString(prefix + "keyfilx:" + payload) << false;
        QTest::newRow("keyring scheme while the keyring is off")
            << QByteArray::fromStdString(prefix + "keyring:" + payload) << false;
        QTest::newRow("no scheme") << QByteArray::fromStdString(prefix + payload) << false;
        QTest::newRow("not Base64") << QByteArray::fromStdString(good + "!") << false;
        QTest::newRow("truncated") << QByteArray::fromStdString(good.substr(0, good.size() - 4)) << false;
        QTest::newRow("shorter than nonce and tag")
            << QByteArray::fromStdString(keyFileHeader + QByteArray(20, 'a').toBase64().toStdString())
            << false;
        QTest::newRow("no payload") << QByteArray::fromStdString(keyFileHeader) << false;
        QTest::newRow("nonce changed")
            << QByteArray::fromStdString(withPayloadByteFlipped(good, payloadSize(good))) << false;
        QTest::newRow("ciphertext changed")
            << QByteArray::fromStdString(withPayloadByteFlipped(good, 20)) << false;
        QTest::newRow("tag changed") << QByteArray::fromStdString(withPayloadByteFlipped(good, 1)) << false;
    }

    void damagedValueDoesNotOpen() {
        QFETCH(QByteArray, value);
        QFETCH(bool, opens);
        const auto plain = sharedProtector()->unprotect(toStd(value));
        QCOMPARE(plain.has_value(), opens);
        if (opens) {
            QCOMPARE(*plain, std::string(token));
        }
    }

    void lostKeyFileMeansNoSecret() {
        auto protector = makeProtector();
        const auto old = protector->protect(token);
        QVERIFY(old);
        QVERIFY(QFile::remove(m_keyFolder + u"/protection.key"_s));
        QCOMPARE(protector->unprotect(*old), std::nullopt);

        // The next protection makes a new key; what the old key sealed stays closed.
        const auto fresh = protector->protect(token);
        QVERIFY(fresh);
        QVERIFY(QFile::exists(m_keyFolder + u"/protection.key"_s));
        QCOMPARE(protector->unprotect(*fresh), std::optional<std::string>(token));
        QCOMPARE(protector->unprotect(*old), std::nullopt);
    }

    void otherKeyFolderCannotOpen() {
        const auto value = makeProtector()->protect(token);
        QVERIFY(value);
        SecretProtectorOptions other;
        other.keyFileFolder = m_dir->filePath(u"elsewhere"_s).toStdString();
        other.useKeyring = false;
        QCOMPARE(createSecretProtector(other)->unprotect(*value), std::nullopt);
    }

    // A key that others could read or swap is not a secret key any more: refuse it, don't use it.
    void unsafeKeyIsRefused_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("key file readable by the group") << u"chmod g+r protection.key"_s;
        QTest::newRow("key file readable by everyone") << u"chmod o+r protection.key"_s;
        QTest::newRow("key file is a symbolic link")
            << u"mv protection.key ../copy.key && ln -s ../copy.key protection.key"_s;
        QTest::newRow("key file too short") << u"truncate -s 31 protection.key"_s;
        QTest::newRow("key file too long") << u"truncate -s 33 protection.key"_s;
        QTest::newRow("key file is a folder") << u"rm protection.key && mkdir protection.key"_s;
        QTest::newRow("key folder is a symbolic link") << u"mv ../tessaly ../real && ln -s real ../tessaly"_s;
    }

    void unsafeKeyIsRefused() {
        QFETCH(QString, damage);
        auto protector = makeProtector();
        const auto value = protector->protect(token);
        QVERIFY(value);
        QVERIFY(runIn(m_keyFolder, damage));

        QCOMPARE(protector->unprotect(*value), std::nullopt);
        QCOMPARE(protector->protect(token), std::nullopt);
    }

    void defaultFolder_data() {
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_DATA_HOME") << u"xdg"_s << u"xdg/tessaly/protection.key"_s;
        QTest::newRow("no XDG_DATA_HOME") << QString() << u"home/.local/share/tessaly/protection.key"_s;
        // A relative XDG_DATA_HOME is invalid and ignored.
        QTest::newRow("relative XDG_DATA_HOME")
            << u"relative"_s << u"home/.local/share/tessaly/protection.key"_s;
    }

    void defaultFolder() {
        QFETCH(QString, dataHome);
        QFETCH(QString, expected);
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
        const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("HOME", QFile::encodeName(m_dir->filePath(u"home"_s)));
        if (dataHome.isEmpty()) {
            qunsetenv("XDG_DATA_HOME");
        } else if (dataHome == u"relative"_s) {
            qputenv("XDG_DATA_HOME", "relative/data");
        } else {
            qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath(dataHome)));
        }
        SecretProtectorOptions options;
        options.useKeyring = false;
        const auto value = createSecretProtector(options)->protect(token);
        qputenv("HOME", oldHome);
        if (hadDataHome) {
            qputenv("XDG_DATA_HOME", oldDataHome);
        } else {
            qunsetenv("XDG_DATA_HOME");
        }

        QVERIFY(value);
        const QString keyFile = m_dir->filePath(expected);
        QVERIFY2(QFile::exists(keyFile), qPrintable(keyFile));
        QCOMPARE(modeOf(keyFile), mode_t(0600));
        QCOMPARE(modeOf(QFileInfo(keyFile).path()), mode_t(0700));
    }

    // Several first protections at once must agree on one key, or some values would never open.
    void concurrentFirstProtectionsShareOneKey() {
        constexpr int count = 8;
        std::vector<std::optional<std::string>> values(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, &values, i] {
                values[static_cast<std::size_t>(i)] = makeProtector()->protect(token);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        auto reader = makeProtector();
        for (const auto& value : values) {
            QVERIFY(value);
            QCOMPARE(reader->unprotect(*value), std::optional<std::string>(token));
        }
    }

private:
    std::unique_ptr<SecretProtector> makeProtector() const {
        SecretProtectorOptions options;
        options.keyFileFolder = m_keyFolder.toStdString();
        options.useKeyring = false;
        return createSecretProtector(options);
    }

    std::unique_ptr<SecretProtector> sharedProtector() const {
        SecretProtectorOptions options;
        options.keyFileFolder = m_base.filePath(u"shared/tessaly"_s).toStdString();
        options.useKeyring = false;
        return createSecretProtector(options);
    }

    static qsizetype payloadSize(const std::string& value) {
        return QByteArray::fromBase64(QByteArray::fromStdString(value.substr(keyFileHeader.size()))).size();
    }

    static bool runIn(const QString& folder, const QString& command) {
        const QByteArray line = "cd '" + QFile::encodeName(folder) + "' && " + command.toUtf8();
        return std::system(line.constData()) == 0;
    }

    QTemporaryDir m_base;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_keyFolder;
};

QTEST_GUILESS_MAIN(TestSecretProtection)
#include "tst_secret_protection.moc"
