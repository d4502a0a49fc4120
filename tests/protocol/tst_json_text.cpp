/*
 * Runs the project's JSON writer and reader side by side with the library's and demands equal
 * outcomes. Writer tests build a value, then compare toJsonText with dump, or check that both
 * throw on text that is not UTF-8. Reader tests pass the same bytes to parseJsonText and
 * referenceParse and compare the trees, or check that both refuse. Fixed rows cover known edges,
 * while seeded random text and random edits look for the rest. One test pins down where the reader
 * is meant to be stricter.
 */
#include "protocol/json_text.h"
#include "same_json.h"

#include <cmath>
#include <limits>
#include <QByteArray>
#include <QtTest>
#include <random>

using namespace tessaly::protocol;
using tessaly::test::referenceParse;
using tessaly::test::sameTree;

// toJsonText and parseJsonText stand in for Json::dump() and Json::parse() on every envelope, so
// they are held to the library's own results: same text, same values, same kinds of number, the
// same inputs refused.
namespace {

// Borrows the bytes, so the array must outlive the view. The size travels along, which lets a NUL
// byte reach the parsers instead of ending the text.
std::string_view view(const QByteArray& b) {
    return {b.constData(), static_cast<std::size_t>(b.size())};
}

// Every byte below 0x20, the two that are always escaped, and neighbours that are not.
std::string allAsciiSpecials() {
    std::string s;
    for (int c = 0; c < 0x20; ++c)
        s.push_back(static_cast<char>(c));
    // The space after \x7f also ends the hex escape, which would otherwise swallow a following hex
    // digit.
    s += "\"\\/\x7f '";
    return s;
}

// Text built from pieces that stress the block-wise scanning: escapes and multi-byte characters
// falling before, on and after 16-byte block edges.
std::string randomText(std::mt19937& random, std::size_t maxLength) {
    static const char* const pieces[] = {"a", "Z",    " ", "\"", "\\", "\n",  "\x01", "\x1f",
                                         "/", "\x7f", "ä", "€",  "😀",  "\\u", "'",    "0"};
    // Gives 0 to maxLength, so empty strings occur. Pieces are added whole to keep the text valid
    // UTF-8, which means the result can run up to 3 bytes over: a 4-byte emoji added at 19 of 20
    // gives 23.
    const std::size_t length = random() % (maxLength + 1);
    std::string s;
    while (s.size() < length)
        s += pieces[random() % std::size(pieces)];
    return s;
}

} // namespace

class TestJsonText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once for
    // each row it added.
    void writesLikeDump_data();
    void writesLikeDump();
    void writesSpecialNumbersLikeDump();
    void writesRandomTextLikeDump();
    void refusesTextThatIsNotUtf8_data();
    void refusesTextThatIsNotUtf8();
    void parsesLikeParse_data();
    void parsesLikeParse();
    void refusesLikeParse_data();
    void refusesLikeParse();
    void stricterThanParse();
    void randomEditsMatchParse();
};

void TestJsonText::writesLikeDump_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("empty list") << QByteArray("[]");
    // -0 is read as the integer 0, whereas -0.0 stays a floating-point number and keeps its sign,
    // so the two must be written differently.
    QTest::newRow("scalars") << QByteArray(R"([null,true,false,0,-0,7,-7,"",1.5,-0.0,0.1,1e300,5e-324])");
    QTest::newRow("integer edges") << QByteArray(
        R"([18446744073709551615,-9223372036854775808,9223372036854775807])");
    QTest::newRow("member order") << QByteArray(R"({"z":1,"a":{"y":[],"b":{}},"m":null})");
    QTest::newRow("non-ASCII") << QByteArray(R"({"Grüße":"Köln € 😀 日本語","\u00e9":"\u20ac"})");
    QTest::newRow("escapes in keys") << QByteArray(R"({"a\"b\\c\n":1})");
    QTest::newRow("controls at block edges") << QByteArray(
        R"(["0123456789abcde\n","0123456789abcdef\t","0123456789abcdefg\u0001h","\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\""])");
}

void TestJsonText::writesLikeDump() {
    QFETCH(QByteArray, json);
    // Built by the library's own parser, so a mismatch below points at the writer and not at
    // parseJsonText.
    const Json value = Json::parse(json.toStdString());
    QCOMPARE(toJsonText(value), value.dump());
}

void TestJsonText::writesSpecialNumbersLikeDump() {
    // NaN and infinity have no JSON spelling, so they cannot come from a row of text and are built
    // in code. dump writes them as null, and toJsonText must do the same.
    const Json value =
        Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -0.0,
                     1.7976931348623157e308, std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()});
    QCOMPARE(toJsonText(value), value.dump());
    QCOMPARE(toJsonText(Json(allAsciiSpecials())), Json(allAsciiSpecials()).dump());
}

void TestJsonText::writesRandomTextLikeDump() {
    // The fixed seed repeats the same 3000 cases on each run, so a failure can be reproduced.
    // Braces evaluate left to right, which also fixes that the member name is drawn before its
    // text.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const Json value = {{randomText(random, 20), randomText(random, 80)}};
        QCOMPARE(toJsonText(value), value.dump());
    }
}

void TestJsonText::refusesTextThatIsNotUtf8_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("asKey");
    const QByteArray block(16, 'x');
    QTest::newRow("lone continuation") << QByteArray("\x80") << false;
    QTest::newRow("Latin-1 umlaut") << QByteArray("K\xf6ln") << false;
    // The byte e2 announces a sequence of three, but the text ends after two.
    QTest::newRow("cut sequence at end") << QByteArray("ab\xe2\x82") << false;
    // These two bytes would decode to a slash, which has a one-byte form, so the longer spelling
    // is invalid.
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    QTest::newRow("in second block") << block + QByteArray("\xff") + block << false;
    // e2 sits at offset 15 and 82 at offset 16, so the sequence straddles the block edge, and an x
    // stands where its third byte belongs. A check that looked at each block alone could miss
    // this.
    QTest::newRow("across block edge") << QByteArray(15, 'x') + QByteArray("\xe2\x82") + block << false;
    QTest::newRow("after escapes") << QByteArray("\"\n\\") + block + QByteArray("\xc3") << false;
    QTest::newRow("in a key") << QByteArray("k\xfe") << true;
}

void TestJsonText::refusesTextThatIsNotUtf8() {
    QFETCH(QByteArray, text);
    QFETCH(bool, asKey);
    const Json value = asKey ? Json{{text.toStdString(), 1}} : Json{{"notes", text.toStdString()}};
    // First confirms that the library refuses the text too. The exception types differ: type_error
    // from dump, EnvelopeError from toJsonText.
    QVERIFY_THROWS_EXCEPTION(Json::type_error, value.dump());
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, toJsonText(value));
}

void TestJsonText::parsesLikeParse_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("blanks") << QByteArray(" \t\r\n{ \"a\" :\n[ 1 , 2 ]\t} \n");
    QTest::newRow("scalars at top") << QByteArray("\"text\"");
    QTest::newRow("number at top") << QByteArray("42");
    QTest::newRow("literals") << QByteArray("[true,false,null]");
    // Covers the short escapes, hex digits in both cases, an escaped NUL, and the surrogate pair
    // d83d de00, which must join into the single character U+1F600.
    QTest::newRow("every escape") << QByteArray(
        R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u00e9\u20AC\ud83d\ude00"])");
    // Counted from the first character of each string, the backslash stands at 14, 15, 16 and 15.
    // At 15 the escape is split, with its second character already in the next block.
    QTest::newRow("escapes at block edges") << QByteArray(
        R"(["0123456789abcd\n","0123456789abcde\"x","0123456789abcdef\\","0123456789abcde\u00e9z"])");
    QTest::newRow("raw non-ASCII") << QByteArray("{\"Grüße\":\"Köln € 😀 日本語 \\n ü\"}");
    QTest::newRow("repeated name") << QByteArray(R"({"a":1,"b":2,"a":{"c":3}})");
    QTest::newRow("integers") << QByteArray(
        "[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615]");
    // One above the largest unsigned and one below the smallest signed 64-bit integer. The library
    // turns such numbers into doubles instead of refusing them.
    QTest::newRow("integers past range") << QByteArray("[18446744073709551616,-9223372036854775809]");
    QTest::newRow("fractions") << QByteArray("[0.5,-0.0,1e5,1E+5,1e-5,-1.5e-3,0.1,123.456e7]");
    QTest::newRow("double edges") << QByteArray("[1.7976931348623157e308,4.9e-324,2.2250738585072014e-308]");
    // Numbers too small for a double are accepted and become zero, unlike 1e400, which is refused.
    // 2e-324 is less than half the smallest subnormal, about 4.9e-324, so it rounds down to zero
    // as well.
    QTest::newRow("underflow") << QByteArray("[1e-400,-1e-400,2e-324]");
    QTest::newRow("long digits") << QByteArray("[0.1000000000000000055511151231257827021181583404541015625]");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"a\":1}");
    QTest::newRow("deep") << QByteArray(200, '[') + QByteArray(200, ']');
    QTest::newRow("long string") << "{\"notes\":\"" + QByteArray(5000, 'x') + "\\\"" + QByteArray(33, 'y') +
                                        "\"}";
}

void TestJsonText::parsesLikeParse() {
    QFETCH(QByteArray, json);
    const auto ours = parseJsonText(view(json));
    const auto reference = referenceParse(view(json));
    // Checked before our own result, so a row the reference refuses shows up as a faulty row and
    // not as a parser error.
    QVERIFY(reference.has_value());
    QVERIFY(ours.has_value());
    QVERIFY2(sameTree(*ours, *reference), ours->dump().c_str());
}

void TestJsonText::refusesLikeParse_data() {
    QTest::addColumn<QByteArray>("json");
    // Besides broken structure and numbers, the list holds texts that are wrong only in one
    // detail: a valid value followed by more input, a high surrogate whose next escape is not a
    // low one, raw control characters inside a string, and a byte order mark cut short. The last
    // three put the missing end or the bad escape at or beyond a 16-byte edge.
    const char* const texts[] = {"",
                                 " ",
                                 "{",
                                 "}",
                                 "[1,]",
                                 "[,1]",
                                 "{\"a\":1,}",
                                 "{\"a\" 1}",
                                 "{\"a\":}",
                                 "{'a':1}",
                                 "{a:1}",
                                 "{1:1}",
                                 "[1 2]",
                                 "{}{}",
                                 "{} x",
                                 "01",
                                 "-01",
                                 "-",
                                 "1.",
                                 ".5",
                                 "1e",
                                 "1e+",
                                 "+1",
                                 "--1",
                                 "0x10",
                                 "NaN",
                                 "Infinity",
                                 "tru",
                                 "nul",
                                 "nulll",
                                 "True",
                                 "1e400",
                                 "-1e400",
                                 "\"abc",
                                 "\"\\",
                                 "\"\\u",
                                 "\"\\x\"",
                                 "\"\\u12\"",
                                 "\"\\u12g4\"",
                                 "\"\\ud800\"",
                                 "\"\\udc00\"",
                                 "\"\\ud800\\u0041\"",
                                 "\"\\ud800x\"",
                                 "\"a\x01z\"",
                                 "\"a\tz\"",
                                 "\"\xc3\"",
                                 "\"\xc0\xaf\"",
                                 "\"\xed\xa0\x80\"",
                                 "\"\xf4\x90\x80\x80\"",
                                 "{}\xc3\xa4",
                                 "\xEF\xBB",
                                 "\"0123456789abcdef0123",
                                 "\"0123456789abcdef\\",
                                 "[\"0123456789abcde\\q\"]"};
    // The text doubles as the row name. It is read up to its terminating NUL, so a NUL byte inside
    // the input cannot be tested here and has its own case in stricterThanParse.
    for (const char* text : texts)
        QTest::newRow(text) << QByteArray(text);
}

void TestJsonText::refusesLikeParse() {
    QFETCH(QByteArray, json);
    QVERIFY(!referenceParse(view(json)).has_value());
    QVERIFY(!parseJsonText(view(json)).has_value());
}

void TestJsonText::stricterThanParse() {
    // The reference reads a NUL byte as the end of its input and accepts what went before.
    const QByteArray withNul("{\"a\":1}\0{\"b\"", 12);
    // The explicit length of 12 is 7 bytes of object, the NUL and 4 bytes after it; without it the
    // array would stop at the NUL and both parsers would see a valid object.
    QVERIFY(referenceParse(view(withNul)).has_value());
    QVERIFY(!parseJsonText(view(withNul)).has_value());

    // Exactly maxJsonDepth nested lists must still be accepted: the limit itself is allowed.
    const QByteArray deepest = QByteArray(maxJsonDepth, '[') + QByteArray(maxJsonDepth, ']');
    QVERIFY(parseJsonText(view(deepest)).has_value());
    const QByteArray tooDeep = QByteArray(maxJsonDepth + 1, '{') + QByteArray(maxJsonDepth + 1, '}');
    QVERIFY(!parseJsonText(view(tooDeep)).has_value());
}

void TestJsonText::randomEditsMatchParse() {
    // Valid texts with random bytes changed, inserted or removed, from an alphabet of bytes that
    // matter to JSON (no NUL, where the two differ on purpose).
    const std::string seeds[] = {
        R"({"ciphertext":"abc","iv":"x\"y\\z","tag":{"data":[1,2,255]}})",
        R"([1,-2.5e3,true,null,"ü€😀\u00e9\ud83d\ude00",{"a":{}}])",
        "{\"notes\":\"0123456789abcdef\\n0123456789abcdef\\\"\",\"n\":18446744073709551615}",
    };
    const char alphabet[] =
        "{}[]:,\"\\/ \t\nabefnrtu0123456789-+.eE\x01\x7f\xc3\xa4\xe2\x82\xac\xf0\x9f\xed\xa0\x80\xff";
    std::mt19937 random(11);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[random() % std::size(seeds)];
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            // The position may equal the size, so that an insertion can append. Replacing and
            // erasing skip that position, which leaves some texts unedited and still valid.
            const std::size_t at = random() % (text.size() + 1);
            // Subtracting one leaves out the literal's terminating NUL, on which the two parsers
            // disagree.
            const char c = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
            case 0:
                text.insert(at, 1, c);
                break;
            case 1:
                if (at < text.size())
                    text[at] = c;
                break;
            default:
                if (at < text.size())
                    text.erase(at, 1);
            }
        }
        const auto ours = parseJsonText(text);
        const auto reference = referenceParse(text);
        // Agreement on acceptance comes first, because the tree comparison dereferences both
        // results after testing only ours.
        QVERIFY2(ours.has_value() == reference.has_value(), text.c_str());
        if (ours) {
            QVERIFY2(sameTree(*ours, *reference), text.c_str());
            ++accepted;
        } else {
            ++refused;
        }
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    QVERIFY(accepted > 1000);
    QVERIFY(refused > 1000);
}

// Supplies a main without a GUI. The .moc include after it is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_json_text.moc"
