/*
 * Checks base64Encode and base64Decode in both directions against fixed pairs, then gives the
 * decoder texts it must turn down. Qt Test runs a slot once for each row its _data twin adds, and
 * QFETCH picks the columns by name.
 */
#include "platform/base64.h"

#include <QTest>

using namespace tessaly::platform;

class TestBase64 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");

        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("f") << QByteArray("f") << QByteArray("Zg==");
        QTest::newRow("fo") << QByteArray("fo") << QByteArray("Zm8=");
        QTest::newRow("foo") << QByteArray("foo") << QByteArray("Zm9v");
        QTest::newRow("foob") << QByteArray("foob") << QByteArray("Zm9vYg==");
        QTest::newRow("fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE=");
        QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy");
        // The bits of fb ff bf regroup into the six-bit values 62, 63, 62, 63, the two whose
        // characters differ in the URL-safe alphabet.
        QTest::newRow("high bytes use + and /") << QByteArray("\xfb\xff\xbf", 3) << QByteArray("+/+/");
        QTest::newRow("zero bytes") << QByteArray(4, '\0') << QByteArray("AAAAAA==");
    }

    void roundTrip() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(base64Encode(bytes.toStdString())), text);
        const auto decoded = base64Decode(text.toStdString());
        // A refused text ends the test here, before the result is dereferenced.
        QVERIFY(decoded);
        QCOMPARE(QByteArray::fromStdString(*decoded), bytes);
    }

    void rejected_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("length not a multiple of four") << QByteArray("Zm9");
        QTest::newRow("URL-safe alphabet") << QByteArray("-_-_");
        QTest::newRow("whitespace") << QByteArray("Zm9v Zm9v");
        QTest::newRow("newline") << QByteArray("Zm9v\n");
        QTest::newRow("padding in the middle") << QByteArray("Zg==Zm9v");
        QTest::newRow("three padding characters") << QByteArray("Z===");
        QTest::newRow("padding only") << QByteArray("====");
        // 'h' is 33, binary 100001, and a single byte uses only its top two bits. Accepting it
        // would give "f" a second spelling beside "Zg==".
        QTest::newRow("unused bits set, one byte") << QByteArray("Zh==");
        QTest::newRow("unused bits set, two bytes") << QByteArray("Zm9=");
    }

    void rejected() {
        QFETCH(QByteArray, text);
        QVERIFY(!base64Decode(text.toStdString()));
    }
};

QTEST_GUILESS_MAIN(TestBase64)
#include "tst_base64.moc"
