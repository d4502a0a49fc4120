#include "platform/linux/machine_id_linux.h"
#include "platform/machine_id.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly::platform;

namespace {

// Identifiers of two machine ids, worked out outside this code:
//   printf 1a330f1d2ee9d0a151f620a566a9ebf6 | xxd -r -p |
//       openssl dgst -sha256 -mac HMAC -macopt hexkey:<machine id>
// gave 9eabc3b24ebe0c84bcf7b314b6a99b16... for 4f8e6d1c2b3a49578a6b5c4d3e2f1a0b and
// ffefc1f65b6be7754436d7255030cc91... for 0123456789abcdef0123456789abcdef; of the first 16
// bytes, byte 6 got the high nibble 4 and byte 8 the top bits 10 by hand. Python's hmac module
// gave the same, and on a host with systemd `systemd-id128 machine-id --app-specific=<that id>`
// printed what this derivation gives for the host's own machine id.
const QByteArray machineIdA = "0123456789abcdef0123456789abcdef";
const QByteArray identifierA = "FFEFC1F6-5B6B-4775-8436-D7255030CC91";
const QByteArray machineIdB = "4f8e6d1c2b3a49578a6b5c4d3e2f1a0b";
const QByteArray identifierB = "9EABC3B2-4EBE-4C84-BCF7-B314B6A99B16";

const QString applicationIdHex = QStringLiteral("1a330f1d2ee9d0a151f620a566a9ebf6");

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

std::u16string_view view(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// A null QByteArray stands for a file that does not exist.
bool writeFixture(const QString& path, const QByteArray& content) {
    if (content.isNull()) {
        return true;
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestMachineId : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void identifierFromOutput_data() {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("wmic as printed") << QByteArray("UUID                                  \r\r\n"
                                                       "4C4C4544-0042-3510-8052-B4C04F565931  \r\r\n"
                                                       "\r\r\n\r\r\n")
                                         << QByteArray("4C4C4544-0042-3510-8052-B4C04F565931");
        QTest::newRow("heading only") << QByteArray("UUID  \r\n\r\n") << QByteArray("unknown");
        QTest::newRow("empty output") << QByteArray() << QByteArray("unknown");
        QTest::newRow("blank lines only") << QByteArray("\r\n \t\r\n\n") << QByteArray("unknown");
        QTest::newRow("CRLF everywhere, first value wins")
            << QByteArray("UUID\r\n\r\nFIRST-1\r\nSECOND-2\r\n") << QByteArray("FIRST-1");
        QTest::newRow("tabs and no final newline")
            << QByteArray("\tUUID\t\n\tABC-1\t ") << QByteArray("ABC-1");
        QTest::newRow("value before heading") << QByteArray("ABC-1\nUUID\n") << QByteArray("ABC-1");
        QTest::newRow("inner blanks stay") << QByteArray("UUID\nA B\n") << QByteArray("A B");
        QTest::newRow("any line holding UUID is dropped")
            << QByteArray("UUID\nSystemUUID=1\nABC-1\n") << QByteArray("ABC-1");
        QTest::newRow("lower-case heading is not the heading")
            << QByteArray("uuid\nABC-1\n") << QByteArray("uuid");
    }

    void identifierFromOutput() {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(identifierFromCommandOutput(view(output))), expected);
    }

    void identifierFromWmiValue_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("expected"); // null: no identifier

        QTest::newRow("as WMI returns it") << QStringLiteral("4C4C4544-0042-3510-8052-B4C04F565931")
                                           << QByteArray("4C4C4544-0042-3510-8052-B4C04F565931");
        QTest::newRow("blanks around are trimmed")
            << QStringLiteral(" \t4C4C4544-0042-3510-8052-B4C04F565931  \r\n")
            << QByteArray("4C4C4544-0042-3510-8052-B4C04F565931");
        QTest::newRow("case is kept") << QStringLiteral("4c4c4544-0042-3510-8052-b4c04f565931")
                                      << QByteArray("4c4c4544-0042-3510-8052-b4c04f565931");
        QTest::newRow("all-F placeholder is kept") << QStringLiteral("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")
                                                   << QByteArray("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
        QTest::newRow("two- and three-byte characters")
            << QString(QChar(0x00C9)) + QStringLiteral("-") + QString(QChar(0x20AC))
            << QByteArray("\xC3\x89-\xE2\x82\xAC");
        QTest::newRow("surrogate pair")
            << QStringLiteral("A") + QString(QChar(0xD83D)) + QString(QChar(0xDD11))
            << QByteArray("A\xF0\x9F\x94\x91");
        QTest::newRow("highest code point")
            << QString(QChar(0xDBFF)) + QString(QChar(0xDFFF)) << QByteArray("\xF4\x8F\xBF\xBF");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("blanks only") << QStringLiteral(" \r\n\t ") << QByteArray();
        QTest::newRow("lone high surrogate at the end")
            << QStringLiteral("ABC") + QString(QChar(0xD83D)) << QByteArray();
        QTest::newRow("high surrogate before a plain unit")
            << QStringLiteral("A") + QString(QChar(0xD83D)) + QStringLiteral("B") << QByteArray();
        QTest::newRow("lone low surrogate") << QString(QChar(0xDD11)) + QStringLiteral("ABC") << QByteArray();
    }

    void identifierFromWmiValue() {
        QFETCH(QString, value);
        QFETCH(QByteArray, expected);
        const auto identifier = tessaly::platform::identifierFromWmiValue(view(value));
        QCOMPARE(identifier.has_value(), !expected.isNull());
        if (!identifier) {
            return;
        }
        QCOMPARE(QByteArray::fromStdString(*identifier), expected);
        // The process route reads the same property; printed by wmic it must give the same text.
        const QByteArray printed = "UUID  \r\r\n" + value.toUtf8() + "  \r\r\n\r\r\n";
        QCOMPARE(QByteArray::fromStdString(identifierFromCommandOutput(view(printed))), expected);
    }

    void appSpecificIdentifier_data() {
        QTest::addColumn<QByteArray>("machineIdHex");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("version and variant bits both set") << machineIdA << identifierA;
        QTest::newRow("version bits set, variant already right") << machineIdB << identifierB;
    }

    void appSpecificIdentifier() {
        QFETCH(QByteArray, machineIdHex);
        QFETCH(QByteArray, expected);
        const QByteArray bytes = QByteArray::fromHex(machineIdHex);
        MachineId id{};
        QCOMPARE(static_cast<std::size_t>(bytes.size()), id.size());
        std::copy(bytes.begin(), bytes.end(), id.begin());
        QCOMPARE(QByteArray::fromStdString(tessaly::platform::appSpecificIdentifier(id)), expected);
    }

    void machineIdFiles_data() {
        QTest::addColumn<QByteArray>("primary"); // null: the file does not exist
        QTest::addColumn<QByteArray>("fallback");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray absent;

        QTest::newRow("systemd form") << machineIdA + "\n" << absent << identifierA;
        QTest::newRow("no final newline") << machineIdA << absent << identifierA;
        QTest::newRow("upper-case digits") << machineIdA.toUpper() + "\n" << absent << identifierA;
        QTest::newRow("blanks and CRLF around") << " \t" + machineIdA + " \r\n\n" << absent << identifierA;
        QTest::newRow("31 digits") << machineIdA.left(31) + "\n" << absent << QByteArray("unknown");
        QTest::newRow("33 digits") << machineIdA + "0\n" << absent << QByteArray("unknown");
        QTest::newRow("non-hex digit") << QByteArray(machineIdA).replace(15, 1, "g") + "\n"
                                       << absent << QByteArray("unknown");
        QTest::newRow("inner blank") << QByteArray(machineIdA).insert(8, ' ') + "\n"
                                     << absent << QByteArray("unknown");
        QTest::newRow("UUID form") << QByteArray("01234567-89ab-cdef-0123-456789abcdef\n") << absent
                                   << QByteArray("unknown");
        QTest::newRow("not yet initialised")
            << QByteArray("uninitialized\n") << absent << QByteArray("unknown");
        QTest::newRow("all zeros") << QByteArray(32, '0') + "\n" << absent << QByteArray("unknown");
        QTest::newRow("empty file") << QByteArray("") << absent << QByteArray("unknown");
        QTest::newRow("missing, fallback used") << absent << machineIdB + "\n" << identifierB;
        QTest::newRow("malformed, fallback used") << QByteArray("uninitialized\n") << machineIdB + "\n"
                                                  << identifierB;
        QTest::newRow("both valid, first wins") << machineIdA + "\n" << machineIdB + "\n" << identifierA;
        QTest::newRow("both missing") << absent << absent << QByteArray("unknown");
        QTest::newRow("missing and malformed") << absent << QByteArray("0123\n") << QByteArray("unknown");
    }

    void machineIdFiles() {
        QFETCH(QByteArray, primary);
        QFETCH(QByteArray, fallback);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString primaryPath = dir.filePath(QStringLiteral("machine-id"));
        const QString fallbackPath = dir.filePath(QStringLiteral("dbus-machine-id"));
        QVERIFY(writeFixture(primaryPath, primary));
        QVERIFY(writeFixture(fallbackPath, fallback));

        const MachineIdentifier result =
            readMachineIdentifierFromFiles({primaryPath.toStdString(), fallbackPath.toStdString()});
        QCOMPARE(QByteArray::fromStdString(result.identifier), expected);
        QCOMPARE(result.error.empty(), expected != "unknown");
        if (expected != "unknown") {
            return;
        }
        // Every file's own problem is named, so a user can tell which one to fix.
        for (const QString& path : {primaryPath, fallbackPath}) {
            const std::string named = path.toStdString();
            QVERIFY2(result.error.find(named + ":") != std::string::npos ||
                         result.error.find(named + " holds no machine id") != std::string::npos,
                     result.error.c_str());
        }
        QCOMPARE(result.error.find("No such file") != std::string::npos,
                 primary.isNull() || fallback.isNull());
    }

    void unreadableFileFallsBack() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString directory = dir.filePath(QStringLiteral("machine-id"));
        QVERIFY(QDir().mkdir(directory));
        const QString fallbackPath = dir.filePath(QStringLiteral("dbus-machine-id"));

        MachineIdentifier result = readMachineIdentifierFromFiles({directory.toStdString()});
        QCOMPARE(result.identifier, std::string("unknown"));
        QVERIFY2(result.error.find("Is a directory") != std::string::npos, result.error.c_str());

        QVERIFY(writeFixture(fallbackPath, machineIdA));
        result = readMachineIdentifierFromFiles({directory.toStdString(), fallbackPath.toStdString()});
        QCOMPARE(QByteArray::fromStdString(result.identifier), identifierA);
        QVERIFY(result.error.empty());
    }

    // Which answer this machine gives is not known here, but each answer has a fixed shape, and the
    // machine id itself never leaves.
    void machineIdentifierShape() {
        const MachineIdentifier result = readMachineIdentifier();
        qInfo("identifier: %s, error: %s", result.identifier.c_str(), result.error.c_str());
        if (result.identifier == "unknown") {
            QVERIFY(!result.error.empty());
            return;
        }
        QVERIFY(result.error.empty());
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
        QVERIFY2(uuid.match(QString::fromStdString(result.identifier)).hasMatch(), result.identifier.c_str());
        const QByteArray digits = QByteArray::fromStdString(result.identifier).replace('-', "").toLower();
        for (const char* path : {machineIdPath, dbusMachineIdPath}) {
            QFile file(QString::fromLatin1(path));
            if (file.open(QIODevice::ReadOnly)) {
                QVERIFY(!file.readAll().contains(digits));
            }
        }
    }

    // systemd derives app-specific ids the same way; where its tool is present it must agree.
    void agreesWithSystemd() {
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-id128"));
        if (tool.isEmpty()) {
            QSKIP("systemd-id128 is not installed");
        }
        QProcess process;
        process.start(tool, {QStringLiteral("machine-id"), QStringLiteral("--uuid"),
                             QStringLiteral("--app-specific=") + applicationIdHex});
        QVERIFY(process.waitForFinished());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            QSKIP("systemd-id128 found no machine id here");
        }
        const QByteArray expected = process.readAllStandardOutput().trimmed().toUpper();
        QCOMPARE(QByteArray::fromStdString(readMachineIdentifier().identifier), expected);
    }
};

QTEST_GUILESS_MAIN(TestMachineId)
#include "tst_machine_id.moc"
