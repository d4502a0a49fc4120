#include "platform/linux/machine_id_linux.h"
#include "platform/machine_id.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaly::platform;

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
        const std::string identifier = identifierFromCommandOutput(
            std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
        QCOMPARE(QByteArray::fromStdString(identifier), expected);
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
