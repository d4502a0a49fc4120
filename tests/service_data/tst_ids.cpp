/*
 * Checks the random identifiers, tokens and share passwords, and the SHA-256 helper. As random
 * output has no expected value, the tests draw many samples and check their form, that none
 * repeats, and for share passwords how often each character comes up. The digest is compared with
 * fixed values, and for one input with Qt's own implementation.
 */
#include "service/domain/ids.h"

#include <array>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using namespace tessaly::service;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

class TestIds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void uuidIsCanonicalVersion4();
    void uuidsDoNotRepeat();
    void tokenIs256BitsOfHex();
    void sha256Hex_data();
    void sha256Hex();
    void sharePasswordUsesOnlyTheAlphabet();
    void sharePasswordDrawsEveryCharacterEvenly();
};

void TestIds::uuidIsCanonicalVersion4() {
    // Lower-case 8-4-4-4-12 hex, version nibble 4, variant bits 10xx.
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // One sample would prove little: with the version and variant bits left random, 1 in 16 times
    // 1 in 4, so 1 in 64 UUIDs, would still fit the pattern.
    for (int i = 0; i < 500; ++i) {
        const auto id = q(newUuid());
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
    }
}

void TestIds::uuidsDoNotRepeat() {
    QSet<QString> seen;
    for (int i = 0; i < 10000; ++i) {
        seen.insert(q(newUuid()));
    }
    // The set drops duplicates, so a single repeat would make it smaller than the number drawn.
    QCOMPARE(seen.size(), 10000);
}

// Each hex digit stands for 4 bits, so 64 digits make the 256.
void TestIds::tokenIs256BitsOfHex() {
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto token = q(newToken());
        QVERIFY2(form.match(token).hasMatch(), "a token is 64 lower-case hex digits");
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 1000);
}

void TestIds::sha256Hex_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray()
                           << QStringLiteral(
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QStringLiteral(
                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes, one padding byte and the 8-byte length come to 65, one more than a block
    // holds, so the padding runs into a second block.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QStringLiteral(
                                       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The length of 3 keeps the NUL and the "b" in the input; code that stopped at the NUL would
    // return the digest of "a".
    QTest::newRow("embedded NUL")
        << QByteArray("a\0b", 3)
        << QString::fromLatin1(
               QCryptographicHash::hash(QByteArray("a\0b", 3), QCryptographicHash::Sha256).toHex());
}

void TestIds::sha256Hex() {
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    // The full name is needed because the test slot sha256Hex hides the function inside this
    // class.
    QCOMPARE(q(tessaly::service::sha256Hex(std::string_view(input.constData(), input.size()))), digest);
}

void TestIds::sharePasswordUsesOnlyTheAlphabet() {
    const QString alphabet = QString::fromLatin1(sharePasswordAlphabet.data(), sharePasswordAlphabet.size());
    for (const QChar lookAlike : QStringLiteral("0Oo1lI")) {
        QVERIFY2(!alphabet.contains(lookAlike), "look-alike characters are left out");
    }
    QVERIFY(sharePasswordLength >= 10);
    for (int i = 0; i < 2000; ++i) {
        const auto password = q(newSharePassword());
        QCOMPARE(password.size(), qsizetype(sharePasswordLength));
        for (const QChar c : password) {
            QVERIFY2(alphabet.contains(c), qPrintable(password));
        }
    }
}

void TestIds::sharePasswordDrawsEveryCharacterEvenly() {
    // Taking a random byte modulo the alphabet size without redrawing would favour the first
    // 256 % size characters by a quarter; the group means below tell that apart by far more
    // than chance could.
    constexpr std::size_t size = sharePasswordAlphabet.size();
    // The number of characters that one more byte value would map to. With 56 characters, for
    // example, 256 = 4 * 56 + 32, so the first 32 would get five values each and the rest four.
    // The size must not divide 256, or this group is empty and has no mean.
    constexpr std::size_t favoured = 256 % size;
    std::array<int, size> counts{};
    constexpr int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        for (const char c : newSharePassword()) {
            ++counts[sharePasswordAlphabet.find(c)];
        }
    }
    // The count for each character if all are equally likely: all characters drawn, divided by the
    // alphabet's size.
    const double expected = double(draws) * double(sharePasswordLength) / double(size);
    double favouredSum = 0;
    double otherSum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // A wide band for single characters, whose counts scatter by chance. It catches a
        // character that is missing or far too common, but not the modulo bias.
        QVERIFY2(counts[i] > expected * 0.7 && counts[i] < expected * 1.3,
                 qPrintable(QStringLiteral("character %1 drawn %2 times, about %3 expected")
                                .arg(QChar::fromLatin1(sharePasswordAlphabet[i]))
                                .arg(counts[i])
                                .arg(expected)));
        (i < favoured ? favouredSum : otherSum) += counts[i];
    }
    const double favouredMean = favouredSum / double(favoured);
    const double otherMean = otherSum / double(size - favoured);
    // Averaging over a group evens out the scatter, so this limit can be tight. In the example of
    // 56 characters the biased means would be 5/256 and 4/256 of all draws, apart by 56/256 or
    // about 22% of the expected count, against the 6% allowed; each count would still pass the
    // band above.
    QVERIFY2(std::abs(favouredMean - otherMean) < expected * 0.06,
             qPrintable(QStringLiteral("mean counts %1 and %2").arg(favouredMean).arg(otherMean)));
}

QTEST_GUILESS_MAIN(TestIds)
#include "tst_ids.moc"
