#include "platform/linux/machine_id_linux.h"
#include "platform/machine_id.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly::platform;

namespace {

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

std::u16string_view view(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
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

    void productUuidFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("kernel form, lower case") << QByteArray("4c4c4544-0042-3510-8052-b4c04f565931\n")
                                                 << QByteArray("4C4C4544-0042-3510-8052-B4C04F565931");
        QTest::newRow("already upper case, no newline") << QByteArray("03000200-0400-0500-0006-000700080009")
                                                        << QByteArray("03000200-0400-0500-0006-000700080009");
        QTest::newRow("empty file") << QByteArray() << QByteArray("unknown");
        QTest::newRow("newline only") << QByteArray("\n") << QByteArray("unknown");
    }

    void productUuidFile() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("product_uuid"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        const MachineIdentifier result = readMachineIdentifierFromFile(path.toStdString());
        QCOMPARE(QByteArray::fromStdString(result.identifier), expected);
        QCOMPARE(result.error.empty(), expected != "unknown");
    }

    void missingProductUuidFile() {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("absent")).toStdString();
        const MachineIdentifier result = readMachineIdentifierFromFile(path);
        QCOMPARE(result.identifier, std::string("unknown"));
        QVERIFY(result.error.find(path) != std::string::npos);
    }

    // Which answer a machine gives is not known here, but each answer has a fixed shape.
    void machineIdentifierShape() {
        const MachineIdentifier result = readMachineIdentifier();
        qInfo("identifier: %s, error: %s", result.identifier.c_str(), result.error.c_str());
        if (result.identifier == "unknown") {
            QVERIFY(!result.error.empty());
            QVERIFY(!QFileInfo(QLatin1String(productUuidPath)).isReadable());
        } else {
            QVERIFY(result.error.empty());
            static const QRegularExpression uuid(
                QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
            QVERIFY2(uuid.match(QString::fromStdString(result.identifier)).hasMatch(),
                     result.identifier.c_str());
        }
    }
};

QTEST_GUILESS_MAIN(TestMachineId)
#include "tst_machine_id.moc"
