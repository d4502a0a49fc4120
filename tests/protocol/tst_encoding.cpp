/*
 * Checks the protocol's text encodings (Base64, form bodies and percent-encoded path segments) in
 * both directions and against malformed input. Qt Test fills a table through the slot ending in
 * _data, then runs the slot of the same name once per row, where QFETCH reads the columns by name
 * and type. Tables of valid input compare the encoder with fixed text and decode that text again;
 * the tables of rejects go to a decoder alone, which must return std::nullopt. The slots share no
 * state, so they can run singly.
 */
#include "protocol/envelope.h"

#include <QByteArray>
#include <QtTest>

using namespace tessaly::protocol;
using namespace Qt::StringLiterals;

namespace {

// Borrows the bytes, so the array must outlive the view; a temporary argument lasts until the end
// of the full expression, which is enough for a direct call. The explicit size keeps embedded NUL
// bytes.
std::string_view view(const QByteArray& b) {
    return {b.constData(), static_cast<std::size_t>(b.size())};
}

// Copies by length, not up to the first NUL, so results with zero bytes compare in full.
QByteArray toQByteArray(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a new test must be declared here,
// and its table must have the same name plus _data.
class TestEncoding : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void base64_data();
    void base64();
    void base64AllByteValues();
    void base64Rejects_data();
    void base64Rejects();
    void formValue_data();
    void formValue();
    void formBody();
    void formDecode_data();
    void formDecode();
    void formDecodeRejects_data();
    void formDecodeRejects();
    void segment_data();
    void segment();
    void segmentDecodeRejects_data();
    void segmentDecodeRejects();
};

void TestEncoding::base64_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("f") << QByteArray("f") << QByteArray("Zg==");
    QTest::newRow("fo") << QByteArray("fo") << QByteArray("Zm8=");
    QTest::newRow("foo") << QByteArray("foo") << QByteArray("Zm9v");
    QTest::newRow("foob") << QByteArray("foob") << QByteArray("Zm9vYg==");
    QTest::newRow("fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE=");
    QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy");
    // The bits of fb ef ff regroup as 111110 111110 111111 111111, that is 62, 62, 63, 63: the two
    // characters in which the standard and URL-safe alphabets differ.
    QTest::newRow("plus and slash") << QByteArray::fromHex("fbefff") << QByteArray("++//");
    // Five bytes are 40 bits, which fill seven characters (42 bits) and leave one pad.
    QTest::newRow("zero bytes") << QByteArray(5, '\0') << QByteArray("AAAAAAA=");
    QTest::newRow("umlaut") << QByteArray("ü") << QByteArray("w7w=");
}

void TestEncoding::base64() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, text);
    const Bytes raw(bytes.begin(), bytes.end());
    QCOMPARE(toQByteArray(base64Encode(raw)), text);
    // Decodes the expected text, not the encoder's output, so an error made alike in both
    // directions cannot cancel out.
    const auto decoded = base64Decode(view(text));
    // Leaves the function on failure, so the dereference below never meets an empty optional.
    QVERIFY(decoded.has_value());
    QCOMPARE(*decoded, raw);
}

void TestEncoding::base64AllByteValues() {
    // Every byte value in every position of a three-byte group, checked against Qt's encoder.
    QByteArray all;
    for (int shift = 0; shift < 3; ++shift) {
        all.append(QByteArray(shift, 'x'));
        for (int i = 0; i < 256; ++i)
            all.append(static_cast<char>(i));
    }
    // The whole array has 3 * 256 + 0 + 1 + 2 = 771 bytes, so the lengths run from 768 to 771.
    // Their remainders by 3 are 0, 1, 2 and 0, which covers endings with no pad, two pads and one
    // pad.
    for (qsizetype length = all.size() - 3; length <= all.size(); ++length) {
        const QByteArray part = all.left(length);
        const std::string encoded = base64Encode(view(part));
        QCOMPARE(toQByteArray(encoded), part.toBase64());
        QCOMPARE(base64Decode(encoded), Bytes(part.begin(), part.end()));
    }
}

void TestEncoding::base64Rejects_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("length 1") << QByteArray("Z");
    QTest::newRow("length 3") << QByteArray("Zm9");
    QTest::newRow("missing padding") << QByteArray("Zg");
    QTest::newRow("short padding") << QByteArray("Zg=");
    QTest::newRow("three pads") << QByteArray("Z===");
    QTest::newRow("all pads") << QByteArray("====");
    // Eight characters, each group well formed by itself: only the rule that padding ends the text
    // refuses this.
    QTest::newRow("pad then data") << QByteArray("Zg==Zm9v");
    QTest::newRow("pad inside group") << QByteArray("Zm=v");
    QTest::newRow("leading pad") << QByteArray("=m9v");
    QTest::newRow("blank") << QByteArray("Zm9v YmFy");
    QTest::newRow("newline") << QByteArray("Zm9v\nYmFy");
    QTest::newRow("trailing newline") << QByteArray("Zm9vYmFy\n");
    // With "+/" in place of "-_" this would be valid, so the alphabet alone is at fault.
    QTest::newRow("URL-safe minus") << QByteArray("-_8=");
    QTest::newRow("non-ASCII") << QByteArray("Zm9\xc3\xbc");
    // The explicit length keeps the NUL in the array; without it the row would merely repeat
    // "length 3".
    QTest::newRow("NUL") << QByteArray("Zm9\0", 4);
    // Non-zero bits below the last byte: only the canonical text is accepted.
    QTest::newRow("loose bits one pad") << QByteArray("Zm9=");
    // "h" is 33, binary 100001, and its low four bits belong to no byte. A decoder that dropped
    // them would return "f", the same as for "Zg==", giving two texts for one value.
    QTest::newRow("loose bits two pads") << QByteArray("Zh==");
}

void TestEncoding::base64Rejects() {
    QFETCH(QByteArray, text);
    QCOMPARE(base64Decode(view(text)), std::nullopt);
}

void TestEncoding::formValue_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << QByteArray("AZaz09") << QByteArray("AZaz09");
    // These four marks stay as they are in a form value, while the tilde below is escaped. The
    // path segment rules further down do the reverse for "*" and "~".
    QTest::newRow("kept marks") << QByteArray("-._*") << QByteArray("-._*");
    QTest::newRow("Base64 marks") << QByteArray("a+b/c==") << QByteArray("a%2Bb%2Fc%3D%3D");
    QTest::newRow("blank") << QByteArray("a b") << QByteArray("a+b");
    QTest::newRow("tilde") << QByteArray("~") << QByteArray("%7E");
    QTest::newRow("separators") << QByteArray("&=%?#") << QByteArray("%26%3D%25%3F%23");
    QTest::newRow("controls") << QByteArray("\n\t\r") << QByteArray("%0A%09%0D");
    // The explicit length is needed, or the array would end after "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a%00b");
    QTest::newRow("umlaut") << QByteArray("Grüße") << QByteArray("Gr%C3%BC%C3%9Fe");
    QTest::newRow("emoji") << QByteArray("🔐") << QByteArray("%F0%9F%94%90");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestEncoding::formValue() {
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(toQByteArray(formEncodeValue(view(value))), encoded);
    // formDecode takes whole bodies, so the value is given a name first. The full qualification is
    // needed because the test slot of the same name hides the namespace function inside this
    // class.
    const auto decoded = tessaly::protocol::formDecode(view("v=" + encoded));
    QVERIFY(decoded.has_value());
    // An empty value must still yield one pair, not none.
    QCOMPARE(decoded->size(), std::size_t{1});
    QCOMPARE(toQByteArray(decoded->front().second), value);
}

void TestEncoding::formBody() {
    const FormFields fields{{"ciphertext", "ab+/=="}, {"iv", "x y"}, {"tag", "ü&="}};
    const std::string body = formEncode(fields);
    // Fixes the order of the fields as well as the escaping: names and values come out in the
    // order of the list.
    QCOMPARE(toQByteArray(body), QByteArray("ciphertext=ab%2B%2F%3D%3D&iv=x+y&tag=%C3%BC%26%3D"));
    QCOMPARE(tessaly::protocol::formDecode(body), std::optional<FormFields>(fields));
    QCOMPARE(formEncode({}), std::string());
}

void TestEncoding::formDecode_data() {
    QTest::addColumn<QByteArray>("body");
    // Flat because a list of strings is a ready-made column type; formDecode() below flattens its
    // result in the same way.
    QTest::addColumn<QStringList>("expected"); // name, value, name, value, ...
    QTest::newRow("empty body") << QByteArray() << QStringList{};
    QTest::newRow("two fields") << QByteArray("a=b&c=d") << QStringList{u"a"_s, u"b"_s, u"c"_s, u"d"_s};
    QTest::newRow("plus is blank") << QByteArray("a+b=c+d") << QStringList{u"a b"_s, u"c d"_s};
    QTest::newRow("escaped plus") << QByteArray("v=%2B%2b") << QStringList{u"v"_s, u"++"_s};
    QTest::newRow("lower-case hex") << QByteArray("v=%c3%bc") << QStringList{u"v"_s, u"ü"_s};
    // A name without "=" decodes like "a=" in the next row: the field exists and its value is
    // empty.
    QTest::newRow("name only") << QByteArray("flag") << QStringList{u"flag"_s, QString()};
    QTest::newRow("empty value") << QByteArray("a=") << QStringList{u"a"_s, QString()};
    // Only the first "=" separates name from value; later ones belong to the value.
    QTest::newRow("equals in value") << QByteArray("a=b=c") << QStringList{u"a"_s, u"b=c"_s};
    QTest::newRow("empty pairs skipped")
        << QByteArray("&a=1&&b=2&") << QStringList{u"a"_s, u"1"_s, u"b"_s, u"2"_s};
    // Fields are a list, not a map, so a second "a" neither replaces nor joins the first.
    QTest::newRow("repeated name kept")
        << QByteArray("a=1&a=2") << QStringList{u"a"_s, u"1"_s, u"a"_s, u"2"_s};
}

void TestEncoding::formDecode() {
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    const auto fields = tessaly::protocol::formDecode(view(body));
    QVERIFY(fields.has_value());
    QStringList flat;
    // Keeps order and repeats, so a swapped or dropped pair shows up in the comparison.
    for (const auto& [name, value] : *fields)
        flat << QString::fromStdString(name) << QString::fromStdString(value);
    QCOMPARE(flat, expected);
}

void TestEncoding::formDecodeRejects_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("bare percent") << QByteArray("a=%");
    QTest::newRow("one digit") << QByteArray("a=%4");
    // The "&" must not be taken as the missing second digit, and the intact pair after it does not
    // rescue the body.
    QTest::newRow("one digit then more") << QByteArray("a=%4&b=1");
    QTest::newRow("not hex") << QByteArray("a=%zz");
    QTest::newRow("half hex") << QByteArray("a=%4g");
    QTest::newRow("in the name") << QByteArray("%x1=2");
    // The first pair is good, yet the result must be std::nullopt and not the fields read so far.
    QTest::newRow("in a later pair") << QByteArray("a=1&b=%G0");
}

void TestEncoding::formDecodeRejects() {
    QFETCH(QByteArray, body);
    QCOMPARE(tessaly::protocol::formDecode(view(body)), std::nullopt);
}

void TestEncoding::segment_data() {
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("unreserved") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    // A blank becomes %20 here, where the form encoding writes "+".
    QTest::newRow("separators") << QByteArray("a/b?c%d e#f") << QByteArray("a%2Fb%3Fc%25d%20e%23f");
    QTest::newRow("umlaut") << QByteArray("ü") << QByteArray("%C3%BC");
    QTest::newRow("plus stays distinct") << QByteArray("a+b") << QByteArray("a%2Bb");
    QTest::newRow("dots") << QByteArray("..") << QByteArray("..");
    // None of these is in the unreserved set, so all are escaped, even those that a path could
    // carry as they are.
    QTest::newRow("sub-delims") << QByteArray("!$&'()*,;=:@")
                                << QByteArray("%21%24%26%27%28%29%2A%2C%3B%3D%3A%40");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestEncoding::segment() {
    QFETCH(QByteArray, segment);
    QFETCH(QByteArray, encoded);
    QCOMPARE(toQByteArray(percentEncodeSegment(view(segment))), encoded);
    const auto decoded = percentDecodeSegment(view(encoded));
    QVERIFY(decoded.has_value());
    QCOMPARE(toQByteArray(*decoded), segment);
    // A "+" in a path is a plus, not a blank.
    QCOMPARE(percentDecodeSegment("a+b%2f"), std::optional<std::string>("a+b/"));
}

void TestEncoding::segmentDecodeRejects_data() {
    QTest::addColumn<QByteArray>("segment");
    QTest::newRow("bare percent") << QByteArray("%");
    QTest::newRow("one digit") << QByteArray("ab%2");
    QTest::newRow("not hex") << QByteArray("%GG");
    // Number parsers such as strtol skip leading blanks and would read " 1" as 1, so both
    // characters must be tested as hex digits.
    QTest::newRow("percent blank") << QByteArray("% 1");
}

void TestEncoding::segmentDecodeRejects() {
    QFETCH(QByteArray, segment);
    QCOMPARE(percentDecodeSegment(view(segment)), std::nullopt);
}

// Needs no GUI, so it also runs without a display. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestEncoding)
#include "tst_encoding.moc"
