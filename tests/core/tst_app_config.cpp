/*
 * Checks how AppConfig turns JSON text into settings and how it chooses the file to read. Address
 * and key rules are tested in memory through fromJson(), while path handling and search order go
 * through load() and loadFirst(), mostly with files in a temporary directory. All of them report
 * problems by adding to an error list and still return a config, so the tests look at both: the
 * messages, and which fields were left empty.
 */
#include "app_config.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <utility>

using namespace tessaly;

namespace {
// Begins with AAEC, the piece of text that badInputs() searches for in the diagnostics. A
// different key here needs a different search text there.
const QByteArray goodKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Pastes the pieces together without escaping, so the arguments must not contain quotes or
// backslashes. The extra text goes right before the closing brace and has to bring its own leading
// comma, as in ,"caCertificates":"ca.pem".
QByteArray configText(const QByteArray& baseUrl, const QByteArray& key = goodKey,
                      const QByteArray& extra = QByteArray()) {
    return "{\"serviceBaseUrl\":\"" + baseUrl + "\",\"transportKey\":\"" + key +
           "\",\"updateArchiveUrl\":\"https://updates.example.org/apps/tessaly/app-archive.json\","
           "\"makerUrl\":\"https://example.org\"" +
           extra + "}";
}
} // namespace

class TestAppConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An empty expected text means the address is refused. Plain http is accepted for the loopback
    // address and localhost, but not for a host on the network.
    void baseUrl_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("https") << QByteArray("https://vault.example.org") << u"https://vault.example.org"_qs;
        QTest::newRow("trailing slash dropped")
            << QByteArray("https://vault.example.org/") << u"https://vault.example.org"_qs;
        QTest::newRow("http on loopback")
            << QByteArray("http://127.0.0.1:8443") << u"http://127.0.0.1:8443"_qs;
        QTest::newRow("http on localhost") << QByteArray("http://localhost:1") << u"http://localhost:1"_qs;
        QTest::newRow("http on the network refused") << QByteArray("http://vault.example.org") << QString();
        QTest::newRow("other scheme refused") << QByteArray("ftp://vault.example.org") << QString();
    }
    void baseUrl() {
        QFETCH(QByteArray, url);
        QFETCH(QString, expected);
        QStringList errors;
        const AppConfig config = AppConfig::fromJson(configText(url), &errors);
        QCOMPARE(config.serviceBaseUrl, expected);
        // Ties the two results together: a refused address must leave an error, and an accepted
        // one must leave none.
        QCOMPARE(errors.isEmpty(), !expected.isEmpty());
    }

    void badInputs_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not json") << QByteArray("{nope");
        QTest::newRow("array") << QByteArray("[]");
        // Four base64 characters are well-formed but stand for just three bytes, so it is the
        // length that is refused.
        QTest::newRow("short key") << configText("https://a.example", "AAEC");
        // Has the same 44 characters in length as goodKey, so a length check on the text alone
        // would not catch it.
        QTest::newRow("key not base64") << configText("https://a.example", QByteArray(44, '*'));
        QTest::newRow("url not text") << QByteArray("{\"serviceBaseUrl\":5}");
    }
    void badInputs() {
        QFETCH(QByteArray, text);
        QStringList errors;
        const AppConfig config = AppConfig::fromJson(text, &errors);
        QVERIFY(!errors.isEmpty());
        // The key's value never appears in a diagnostic.
        for (const QString& error : errors) {
            // The short key also starts with AAEC, so one search covers both that row and goodKey.
            QVERIFY(!error.contains(QLatin1String("AAEC")));
        }
        // A rejected key must not stay in the config: the field is either empty or holds the good
        // key.
        QVERIFY(config.transportKey.isEmpty() || config.transportKey == QString::fromLatin1(goodKey));
    }

    void relativeCertificatePathIsNextToConfig() {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("config.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(configText("https://a.example", goodKey, ",\"caCertificates\":\"ca.pem\""));
        // Closing writes out buffered data, so load() sees the complete file.
        file.close();
        QStringList errors;
        const AppConfig config = AppConfig::load(file.fileName(), &errors);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
        // The file names just "ca.pem"; the result is that name in the directory of config.json,
        // whatever the working directory is.
        QCOMPARE(config.caCertificates, dir.filePath(QStringLiteral("ca.pem")));
        QCOMPARE(config.transportKey, QString::fromLatin1(goodKey));
    }

    // Beside the executable first, then the system-wide file; the first present one is read
    // even when it is broken, so a bad local file is reported rather than silently passed over.
    void searchOrder_data() {
        QTest::addColumn<QByteArray>("beside");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QString>("expectedUsed");
        QTest::addColumn<QString>("expectedUrl");
        QTest::addColumn<bool>("errorsExpected");
        QTest::newRow("both: beside wins")
            << configText("https://beside.example") << configText("https://system.example") << u"beside"_qs
            << u"https://beside.example"_qs << false;
        QTest::newRow("only system") << QByteArray() << configText("https://system.example") << u"system"_qs
                                     << u"https://system.example"_qs << false;
        QTest::newRow("only beside") << configText("https://beside.example") << QByteArray() << u"beside"_qs
                                     << u"https://beside.example"_qs << false;
        // The broken file still counts as the one used, so the address stays empty although the
        // system file is good.
        QTest::newRow("broken beside is not passed over")
            << QByteArray("{nope") << configText("https://system.example") << u"beside"_qs << QString()
            << true;
        QTest::newRow("none") << QByteArray() << QByteArray() << QString() << QString() << true;
    }
    // Builds the two candidate files as the row asks, then lets loadFirst() choose. Both
    // directories are created in any case, so an absent candidate means a missing file in an
    // existing directory.
    void searchOrder() {
        QFETCH(QByteArray, beside);
        QFETCH(QByteArray, system);
        QFETCH(QString, expectedUsed);
        QFETCH(QString, expectedUrl);
        QFETCH(bool, errorsExpected);
        QTemporaryDir dir;
        const QStringList paths{dir.filePath(u"beside/config.json"_qs),
                                dir.filePath(u"system/config.json"_qs)};
        for (const auto& [path, text] : {std::pair{paths[0], beside}, std::pair{paths[1], system}}) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // Null means that no file is written. An empty but non-null text would create an empty
            // file, which is a different case. The QFile closes at the end of this block, before
            // loadFirst() reads.
            if (!text.isNull()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(text);
            }
        }
        QStringList errors;
        QString used;
        const AppConfig config = AppConfig::loadFirst(paths, &errors, &used);
        // The column holds only the directory name: "beside" stands for beside/config.json in the
        // temporary directory. With no file found, the path must stay empty.
        QCOMPARE(used, expectedUsed.isEmpty() ? QString() : dir.filePath(expectedUsed + u"/config.json"_qs));
        QCOMPARE(config.serviceBaseUrl, expectedUrl);
        QCOMPARE(!errors.isEmpty(), errorsExpected);
        if (expectedUsed.isEmpty()) {
            // The diagnostic tells where to put the file.
            QVERIFY(errors.join(u'\n').contains(paths[0]) && errors.join(u'\n').contains(paths[1]));
        }
    }

    // A missing file gives exactly one message, without follow-up errors about the fields that
    // could not be read.
    void missingFileIsReported() {
        QStringList errors;
        const AppConfig config = AppConfig::load(QStringLiteral("/nonexistent/config.json"), &errors);
        QCOMPARE(errors.size(), 1);
        QVERIFY(config.serviceBaseUrl.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_app_config.moc"
