/*
 * Checks AES-256-GCM encryption and the JSON envelopes built on it, which hold ciphertext, IV and
 * tag. There are two forms: the sent form carries the tag as Base64 text, the received form as a
 * list of byte values under "data", and neither opener may take the other's. The tests go from
 * fixed GCM vectors through key decoding and round trips to failures, where an envelope is sealed
 * correctly, then spoiled in one place and must raise EnvelopeError. Failure tables hold functions
 * that alter the envelope, so one test body serves all rows.
 */
#include "protocol/envelope.h"

#include <functional>
#include <QByteArray>
#include <QtTest>

using namespace tessaly::protocol;

namespace {

// Expects NUL-terminated hex text, two digits to a byte. QByteArray::fromHex skips characters that
// are not hex, so a mistyped vector shows up only as a failed comparison.
Bytes fromHex(const char* hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

Bytes fromText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// For members known to hold Base64 text. Anything else throws, from get() for another JSON type or
// from value() for bad Base64, and does not yield wrong bytes.
Bytes decoded(const Json& base64Text) {
    return base64Decode(base64Text.get<std::string>()).value();
}

// Returns the same key on each call, counting up from A0, so sealing and opening can each ask for
// it. Differing bytes make a mixed-up byte order visible, which a key of one repeated byte would
// hide.
Bytes testKey() {
    Bytes key(transportKeySize);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

// Wraps raw ciphertext in the received form, so plaintexts the sealing side would never produce
// can be fed to the opener.
Json receivedEnvelope(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
    // An empty plaintext is allowed here: data() may then be null, and goes with a size of 0.
    const GcmSealed sealed = gcmEncrypt(key, iv, plaintext.data(), plaintext.size());
    // The received form spells the tag out as one JSON integer per byte.
    Json data = Json::array();
    for (const auto b : sealed.tag)
        data.push_back(b);
    return Json{
        {"ciphertext", base64Encode(sealed.ciphertext)}, {"iv", base64Encode(iv)}, {"tag", {{"data", data}}}};
}

// Flips one bit of the decoded bytes and encodes them again, so the text stays valid Base64 and
// only authentication can refuse it. The member must be non-empty Base64 text, so this does not
// fit the tag of the received form.
void flipFirstByte(Json& envelope, const char* member) {
    Bytes bytes = decoded(envelope[member]);
    bytes.front() ^= 0x01;
    envelope[member] = base64Encode(bytes);
}

using Mutation = std::function<void(Json&)>;

} // namespace

// Lets Qt Test store the function type in a table column and fetch it again. It must stand outside
// any namespace, hence after the closing brace.
Q_DECLARE_METATYPE(Mutation)

class TestEnvelope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gcmVectors_data();
    void gcmVectors();
    void gcmRejectsBadParameters_data();
    void gcmRejectsBadParameters();
    void randomBytesAreFresh();
    void transportKey_data();
    void transportKey();
    void emptyObjectSizesAndOrder();
    void sealingTwiceDiffers();
    void roundTrip_data();
    void roundTrip();
    void twelveByteIvOpens();
    void receivedFormFailures_data();
    void receivedFormFailures();
    void sentFormFailures_data();
    void sentFormFailures();
    void wrongKeyFails();
    void plaintextFailures_data();
    void plaintextFailures();
    void sealRejects_data();
    void sealRejects();
    void sealRejectsTextThatIsNotUtf8();
};

void TestEnvelope::gcmVectors_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("ciphertext");
    QTest::addColumn<QByteArray>("tag");

    // Lengths here count hex digits: 64 characters of '0' are a 32-byte key, and the IV of 24
    // digits below has 12 bytes.
    const QByteArray zeroKey(64, '0');
    const QByteArray key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const QByteArray plain64 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    // 120 digits are 60 bytes, three full blocks and one of 12 bytes, so the padding of a partial
    // last block is exercised.
    const QByteArray plain60 = plain64.left(120);

    // Published AES-256 cases with 96-bit IVs (the GCM definition's test cases 13 to 15).
    QTest::newRow("96-bit IV, empty") << zeroKey << QByteArray(24, '0') << QByteArray() << QByteArray()
                                      << QByteArray("530f8afbc74536b9a963b4f1c4cb738b");
    QTest::newRow("96-bit IV, zero block")
        << zeroKey << QByteArray(24, '0') << QByteArray(32, '0')
        << QByteArray("cea7403d4d606b6e074ec5d3baf39d18") << QByteArray("d0d1c8a799996bf0265b98b5d48ab919");
    QTest::newRow("96-bit IV, 64 bytes")
        << key << QByteArray("cafebabefacedbaddecaf888") << plain64
        << QByteArray("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad")
        << QByteArray("b094dac5d93471bdec1a502270e3cc6c");

    // Other IV lengths derive the pre-counter block by GHASH. Computed by gcm_reference.js from
    // the GCM definition over raw AES, and matched by node's aes-256-gcm; the 8- and 60-byte IV
    // ciphertexts equal those of the published cases 17 and 18 (their tags differ: those have AAD).
    QTest::newRow("128-bit IV, empty") << zeroKey << QByteArray(32, '0') << QByteArray() << QByteArray()
                                       << QByteArray("8312357a2111ea33b1b67eb2fe05fe86");
    QTest::newRow("128-bit IV, zero block")
        << zeroKey << QByteArray("000102030405060708090a0b0c0d0e0f") << QByteArray(32, '0')
        << QByteArray("a5739c4ae3adf569cffa73e5058e360d") << QByteArray("f7661054d1b77d65873adebd69a804e7");
    QTest::newRow("128-bit IV, 64 bytes")
        << key << QByteArray("cafebabefacedbaddecaf888feedface") << plain64
        << QByteArray("3dabe8c2c442b078986cd191bd84ec31ee311189a8ad97ab7964cb95f3b90dc1"
                      "3164021ff694951f66f88dbfc72d41e3469c881a08e02d29b37cfeb3bd15d4e1")
        << QByteArray("de55ebd8821aeb37c7ea4e3255cce93a");
    QTest::newRow("128-bit IV, 60 bytes")
        << key << QByteArray("cafebabefacedbaddecaf888feedface") << plain60
        << QByteArray("3dabe8c2c442b078986cd191bd84ec31ee311189a8ad97ab7964cb95f3b90dc1"
                      "3164021ff694951f66f88dbfc72d41e3469c881a08e02d29b37cfeb3")
        << QByteArray("e20a1fe9bfd278eb7cfb01cbe2bcd5fb");
    QTest::newRow("64-bit IV") << key << QByteArray("cafebabefacedbad") << plain60
                               << QByteArray(
                                      "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0"
                                      "feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f")
                               << QByteArray("a7506a1dc4dcea6f891ef2c80e6a92a6");
    // A 60-byte IV takes several GHASH blocks, and its last one is partial and must be padded with
    // zeros.
    QTest::newRow("480-bit IV") << key
                                << QByteArray(
                                       "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
                                       "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b")
                                << plain60
                                << QByteArray(
                                       "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
                                       "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f")
                                << QByteArray("392995c46c67f61b1fee6f14aaadcbce");
    // The other extreme: an IV of a single byte, with 17 bytes of plaintext, one more than a
    // block.
    QTest::newRow("8-bit IV") << key << QByteArray("ca") << QByteArray("d9313225f88406e5a55909c5aff5269a86")
                              << QByteArray("e60e44990f605a3bf8cd43339aadeeec26")
                              << QByteArray("f3f77888007aef2fd0b2c70d15c5ce89");
}

void TestEnvelope::gcmVectors() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, ciphertext);
    QFETCH(QByteArray, tag);
    const Bytes k = fromHex(key.constData()), v = fromHex(iv.constData()), p = fromHex(plaintext.constData());
    const Bytes c = fromHex(ciphertext.constData()), t = fromHex(tag.constData());

    const GcmSealed sealed = gcmEncrypt(k, v, p.data(), p.size());
    QCOMPARE(sealed.ciphertext, c);
    QCOMPARE(sealed.tag, t);
    // Opens the expected ciphertext and tag from the table, not those just sealed, so decryption
    // is tested independently.
    QCOMPARE(gcmDecrypt(k, v, c, t), p);

    // Sealed in two pieces split anywhere, block boundary or not: the same ciphertext and tag.
    for (std::size_t split = 0; split <= p.size(); ++split) {
        // A new sealer for each split, because finish() closes the message. The splits include
        // both ends, where one piece is empty; for an empty plaintext the loop still runs once,
        // with two empty pieces.
        GcmSealer sealer(k, v);
        Bytes pieces(p.size());
        sealer.update(p.data(), split, pieces.data());
        // GCM ciphertext is as long as its plaintext, so the second piece goes to the same offset
        // from which it was read.
        sealer.update(p.data() + split, p.size() - split, pieces.data() + split);
        QCOMPARE(pieces, c);
        QCOMPARE(sealer.finish(), t);
    }

    Bytes badTag = t;
    // Changes only the last byte, so a comparison that stopped short of the full tag would be
    // caught.
    badTag.back() ^= 0x80;
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, gcmDecrypt(k, v, c, badTag));
}

void TestEnvelope::gcmRejectsBadParameters_data() {
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<int>("tagSize");
    QTest::newRow("short key") << 31 << 16 << 16;
    QTest::newRow("long key") << 33 << 16 << 16;
    QTest::newRow("empty IV") << 32 << 0 << 16;
    QTest::newRow("15-byte tag") << 32 << 16 << 15;
    QTest::newRow("17-byte tag") << 32 << 16 << 17;
    QTest::newRow("empty tag") << 32 << 16 << 0;
}

void TestEnvelope::gcmRejectsBadParameters() {
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QFETCH(int, tagSize);
    // The fill value 7 is used again for the IV below. In rows with a 16-byte IV both are
    // therefore equal, and the IV is not a second reason for failure.
    const Bytes goodKey = testKey(), goodIv(16, 7);
    const Bytes plaintext = fromText("{\"a\":1}");
    const GcmSealed sealed = gcmEncrypt(goodKey, goodIv, plaintext.data(), plaintext.size());

    const Bytes key(static_cast<std::size_t>(keySize), 1), iv(static_cast<std::size_t>(ivSize), 7);
    // A shortened tag is a prefix of the real one: it must still be refused.
    Bytes tag = sealed.tag;
    // Size 15 cuts off the last byte and 17 appends a zero; 16 leaves the real tag for the rows
    // that test key and IV.
    tag.resize(static_cast<std::size_t>(tagSize), 0);
    // Encryption takes no tag, so the rows with a bad tag size have nothing for it to refuse.
    if (keySize != 32 || ivSize == 0)
        QVERIFY_THROWS_EXCEPTION(EnvelopeError, gcmEncrypt(key, iv, plaintext.data(), plaintext.size()));
    // Rows with a valid key size must use the key that sealed the data. The filler key of ones
    // would fail authentication anyway and hide a missing check of the tag size.
    QVERIFY_THROWS_EXCEPTION(EnvelopeError,
                             gcmDecrypt(keySize == 32 ? goodKey : key, iv, sealed.ciphertext, tag));
}

void TestEnvelope::randomBytesAreFresh() {
    const Bytes a = randomBytes(16), b = randomBytes(16);
    QCOMPARE(a.size(), std::size_t{16});
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by
    // accident.
    QVERIFY(a != b);
    QVERIFY(randomBytes(0).empty());
}

void TestEnvelope::transportKey_data() {
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<bool>("valid");
    // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell them
    // apart and the decoded size must be checked.
    QTest::newRow("32 bytes") << QByteArray(QByteArray(32, 'k').toBase64()) << true;
    QTest::newRow("31 bytes") << QByteArray(QByteArray(31, 'k').toBase64()) << false;
    QTest::newRow("33 bytes") << QByteArray(QByteArray(33, 'k').toBase64()) << false;
    // 43 marks and one "=" make 44 characters, the length of a valid setting, so the alphabet is
    // what refuses it.
    QTest::newRow("not Base64") << QByteArray(43, '!').append('=') << false;
    // The setting is not trimmed: a valid key with a line end after it is refused.
    QTest::newRow("trailing newline") << QByteArray(QByteArray(32, 'k').toBase64()).append('\n') << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestEnvelope::transportKey() {
    QFETCH(QByteArray, setting);
    QFETCH(bool, valid);
    const std::string_view text(setting.constData(), static_cast<std::size_t>(setting.size()));
    if (valid)
        QCOMPARE(decodeTransportKey(text), Bytes(32, 'k'));
    else
        QVERIFY_THROWS_EXCEPTION(EnvelopeError, decodeTransportKey(text));
}

void TestEnvelope::emptyObjectSizesAndOrder() {
    const Json sent = sealSentForm(testKey(), Json::object());
    QCOMPARE(sent.size(), std::size_t{3});
    // Walks the members in stored order, which is part of what is tested.
    auto it = sent.begin();
    QCOMPARE(it.key(), "ciphertext");
    QCOMPARE((++it).key(), "iv");
    QCOMPARE((++it).key(), "tag");
    // "{}" is 2 bytes, which make one group of four Base64 characters.
    QCOMPARE(sent["ciphertext"].get<std::string>().size(), std::size_t{4});
    QCOMPARE(sent["iv"].get<std::string>().size(), std::size_t{24});
    // 16 bytes need six groups of three, the last one padded, so 6 * 4 = 24 characters.
    QCOMPARE(sent["tag"].get<std::string>().size(), std::size_t{24});
    // 24 characters could stand for 16, 17 or 18 bytes, so the decoded size is checked as well.
    QCOMPARE(decoded(sent["iv"]).size(), envelopeIvSize);

    const Json received = sealReceivedForm(testKey(), Json::object());
    QCOMPARE(received["ciphertext"].get<std::string>().size(), std::size_t{4});
    QCOMPARE(received["iv"].get<std::string>().size(), std::size_t{24});
    // The tag object holds nothing besides "data".
    QCOMPARE(received["tag"].size(), std::size_t{1});
    QCOMPARE(received["tag"]["data"].size(), gcmTagSize);
    QVERIFY(received["tag"]["data"][0].is_number_integer());
}

void TestEnvelope::sealingTwiceDiffers() {
    const Json object{{"name", "same"}};
    // No IV is passed, so each call must draw its own. Using one IV twice under the same key would
    // repeat the GCM key stream and expose the XOR of the two plaintexts.
    const Json a = sealSentForm(testKey(), object), b = sealSentForm(testKey(), object);
    QVERIFY(a["iv"] != b["iv"]);
    QVERIFY(a["ciphertext"] != b["ciphertext"]);
    QCOMPARE(openSentForm(testKey(), a), object);
    QCOMPARE(openSentForm(testKey(), b), object);
}

void TestEnvelope::roundTrip_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty") << QByteArray("{}");
    // The names are not in alphabetical order, so a JSON type that sorts its members would fail.
    QTest::newRow("order kept") << QByteArray(R"({"z":1,"a":[true,null,-3,2.5],"m":{"y":"","b":{}}})");
    QTest::newRow("umlauts and emoji")
        << QByteArray(R"({"name":"Grüße aus Köln","notes":"😀🔐 € 日本語","ü":"ß"})");
    QTest::newRow("escapes") << QByteArray(R"({"q":"\"\\/\n\t\u0001","edge":"\uffff\udbff\udfff"})");
    // These are 2^64 - 1 and -2^63, the ends of the 64-bit ranges. A detour through double would
    // round the first one to 2^64.
    QTest::newRow("big integers") << QByteArray(R"({"u":18446744073709551615,"i":-9223372036854775808})");

    std::string notes;
    notes.reserve(1 << 20);
    const std::string pieces[] = {"lorem ", "ä", "🔑", "\\", "\"", "\n", "x"};
    // With seven pieces, i * 7 adds nothing to the remainder, so i / 3 picks the piece: "lorem "
    // for i = 0 to 2, "ä" for 3 to 5, and so on. The pieces mix multibyte characters with ones
    // that JSON must escape.
    for (std::size_t i = 0; notes.size() < (1u << 20); ++i)
        notes += pieces[(i * 7 + i / 3) % std::size(pieces)];
    // Escaping makes the JSON text longer than the notes themselves, so the plaintext exceeds 1
    // MiB.
    QTest::newRow("1 MiB notes") << QByteArray::fromStdString(Json{{"notes", notes}}.dump());
}

void TestEnvelope::roundTrip() {
    QFETCH(QByteArray, json);
    const Json object = Json::parse(json.toStdString());
    const Bytes key = testKey();

    const Json sent = sealSentForm(key, object);
    QVERIFY(sent["tag"].is_string());
    // ordered_json compares objects member by member in order, so this also checks the order.
    QCOMPARE(openSentForm(key, sent), object);

    const Json received = sealReceivedForm(key, object);
    QVERIFY(received["tag"].is_object());
    QCOMPARE(openReceivedForm(key, received), object);

    // The ciphertext is exactly as long as the compact JSON text.
    QCOMPARE(decoded(sent["ciphertext"]).size(), object.dump().size());
}

void TestEnvelope::twelveByteIvOpens() {
    const Bytes iv = fromHex("cafebabefacedbaddecaf888");
    Json envelope = receivedEnvelope(testKey(), iv, fromText(R"({"a":"b"})"));
    // 12 bytes give 16 characters without padding, so the opener must take the IV length from the
    // envelope and not assume the 24 characters that sealing writes by default.
    QCOMPARE(envelope["iv"].get<std::string>().size(), std::size_t{16});
    // The parentheses around the braces keep the preprocessor from splitting the macro arguments
    // at the inner comma.
    QCOMPARE(openReceivedForm(testKey(), envelope), Json({{"a", "b"}}));

    // Passing an IV replaces the random one.
    const Json sent = sealSentForm(testKey(), Json{{"a", "b"}}, iv);
    QCOMPARE(openSentForm(testKey(), sent), Json({{"a", "b"}}));
}

void TestEnvelope::receivedFormFailures_data() {
    QTest::addColumn<Mutation>("mutate");
    QTest::newRow("ciphertext missing") << Mutation([](Json& e) { e.erase("ciphertext"); });
    QTest::newRow("iv missing") << Mutation([](Json& e) { e.erase("iv"); });
    QTest::newRow("tag missing") << Mutation([](Json& e) { e.erase("tag"); });
    QTest::newRow("ciphertext a number") << Mutation([](Json& e) { e["ciphertext"] = 5; });
    QTest::newRow("iv a list") << Mutation([](Json& e) { e["iv"] = Json::array(); });
    QTest::newRow("ciphertext not Base64") << Mutation([](Json& e) { e["ciphertext"] = "****"; });
    QTest::newRow("iv with a blank") << Mutation([](Json& e) {
        auto iv = e["iv"].get<std::string>();
        // Replaces a character instead of inserting one, so the length stays a multiple of four
        // and only the blank is wrong.
        iv[4] = ' ';
        e["iv"] = iv;
    });
    // Empty text is valid Base64 for zero bytes, so this must be refused for its IV length.
    QTest::newRow("iv empty") << Mutation([](Json& e) { e["iv"] = ""; });
    QTest::newRow("ciphertext byte altered") << Mutation([](Json& e) { flipFirstByte(e, "ciphertext"); });
    QTest::newRow("iv byte altered") << Mutation([](Json& e) { flipFirstByte(e, "iv"); });
    // Shortens the decoded bytes and encodes them again, so the Base64 stays valid and the tag no
    // longer matches.
    QTest::newRow("ciphertext truncated") << Mutation([](Json& e) {
        Bytes c = decoded(e["ciphertext"]);
        c.pop_back();
        e["ciphertext"] = base64Encode(c);
    });
    // erase() takes an index here: 15 removes the last of 16 values.
    QTest::newRow("tag 15 values") << Mutation([](Json& e) { e["tag"]["data"].erase(15); });
    QTest::newRow("tag 17 values") << Mutation([](Json& e) { e["tag"]["data"].push_back(0); });
    QTest::newRow("tag value altered") << Mutation([](Json& e) {
        auto& v = e["tag"]["data"][3];
        // The remainder keeps the value within 0 to 255 (255 becomes 0), so it passes a range
        // check and fails only in authentication.
        v = (v.get<int>() + 1) % 256;
    });
    // Holds the right tag bytes, but in the notation of the sent form.
    QTest::newRow("tag as Base64 text") << Mutation([](Json& e) {
        Bytes tag;
        for (const auto& v : e["tag"]["data"])
            tag.push_back(v.get<std::uint8_t>());
        e["tag"] = base64Encode(tag);
    });
    QTest::newRow("tag value 256") << Mutation([](Json& e) { e["tag"]["data"][0] = 256; });
    QTest::newRow("tag value -1") << Mutation([](Json& e) { e["tag"]["data"][0] = -1; });
    // Out-of-range values that wrap around to the right byte: only the range check stops these.
    QTest::newRow("tag value plus 256")
        << Mutation([](Json& e) { e["tag"]["data"][5] = e["tag"]["data"][5].get<int>() + 256; });
    // The same from below: a byte of 10 becomes -246, which wraps around to 10 when cast to eight
    // bits.
    QTest::newRow("tag value minus 256")
        << Mutation([](Json& e) { e["tag"]["data"][5] = e["tag"]["data"][5].get<int>() - 256; });
    // The value is unchanged and only its JSON type differs. The library's get() would convert it
    // silently, so the type has to be checked first.
    QTest::newRow("tag value 1.0") << Mutation(
        [](Json& e) { e["tag"]["data"][0] = static_cast<double>(e["tag"]["data"][0].get<int>()); });
    QTest::newRow("tag value as text")
        << Mutation([](Json& e) { e["tag"]["data"][0] = std::to_string(e["tag"]["data"][0].get<int>()); });
    // get() would convert a boolean to a number too, so this again needs the check of the type.
    QTest::newRow("tag value true") << Mutation([](Json& e) { e["tag"]["data"][0] = true; });
    // The list itself is intact and only its name is wrong.
    QTest::newRow("tag without data") << Mutation([](Json& e) {
        e["tag"] = Json{{"bytes", e["tag"]["data"]}};
    });
    QTest::newRow("tag data an object") << Mutation([](Json& e) { e["tag"]["data"] = Json::object(); });
    QTest::newRow("tag a bare list") << Mutation([](Json& e) { e["tag"] = e["tag"]["data"]; });
    QTest::newRow("envelope a list") << Mutation([](Json& e) { e = Json::array({e}); });
}

void TestEnvelope::receivedFormFailures() {
    QFETCH(Mutation, mutate);
    const Bytes key = testKey();
    Json envelope = sealReceivedForm(key, Json{{"user", "someone"}});
    // Extra members, in the envelope and in the tag object, are ignored.
    envelope["type"] = "x";
    envelope["tag"]["type"] = "Bytes";
    // Shows that the envelope opens before it is altered, so the failure below can come only from
    // the mutation.
    QCOMPARE(openReceivedForm(key, envelope), Json({{"user", "someone"}}));

    mutate(envelope);
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openReceivedForm(key, envelope));
}

void TestEnvelope::sentFormFailures_data() {
    QTest::addColumn<Mutation>("mutate");
    QTest::newRow("tag missing") << Mutation([](Json& e) { e.erase("tag"); });
    // The reverse of the Base64 row for the received form: the right bytes, but as a list, which
    // this opener must not accept.
    QTest::newRow("tag as byte list") << Mutation([](Json& e) {
        Json data = Json::array();
        const Bytes tag = decoded(e["tag"]);
        for (const auto b : tag)
            data.push_back(b);
        e["tag"] = Json{{"data", data}};
    });
    QTest::newRow("tag 15 bytes") << Mutation([](Json& e) {
        // Works on the decoded bytes, so the shortened tag is valid Base64 and a true prefix of
        // the real one.
        Bytes tag = decoded(e["tag"]);
        tag.pop_back();
        e["tag"] = base64Encode(tag);
    });
    QTest::newRow("tag altered") << Mutation([](Json& e) { flipFirstByte(e, "tag"); });
    QTest::newRow("tag not Base64") << Mutation([](Json& e) { e["tag"] = "not base64 at all======"; });
    QTest::newRow("ciphertext altered") << Mutation([](Json& e) { flipFirstByte(e, "ciphertext"); });
}

void TestEnvelope::sentFormFailures() {
    QFETCH(Mutation, mutate);
    const Bytes key = testKey();
    Json envelope = sealSentForm(key, Json{{"user", "someone"}});
    QCOMPARE(openSentForm(key, envelope), Json({{"user", "someone"}}));
    mutate(envelope);
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openSentForm(key, envelope));
}

void TestEnvelope::wrongKeyFails() {
    const Json object{{"a", 1}};
    Bytes otherKey = testKey();
    // One bit in the last byte, so a key schedule that ignored the end of the key would be
    // noticed.
    otherKey[31] ^= 0x01;
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openReceivedForm(otherKey, sealReceivedForm(testKey(), object)));
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openSentForm(otherKey, sealSentForm(testKey(), object)));
    // A key of the wrong size must raise the same exception type as a wrong key of the right size.
    const Bytes shortKey(31, 0xA0);
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, openSentForm(shortKey, sealSentForm(testKey(), object)));
}

// Each plaintext is encrypted correctly, so authentication passes and the refusal must come from
// reading the decrypted text. "secret-value" is a marker that the test looks for in the error
// message.
void TestEnvelope::plaintextFailures_data() {
    QTest::addColumn<QByteArray>("plaintext");
    QTest::newRow("list") << QByteArray("[\"secret-value\"]");
    QTest::newRow("number") << QByteArray("5");
    QTest::newRow("text") << QByteArray("\"secret-value\"");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("{secret-value}");
    // A complete object followed by more text must not be accepted for its valid start.
    QTest::newRow("trailing text") << QByteArray("{} secret-value");
    QTest::newRow("truncated") << QByteArray("{\"a\":\"secret-value\"");
    QTest::newRow("invalid byte") << QByteArray("{\"a\":\"secret-value\xff\"}");
    QTest::newRow("lone continuation") << QByteArray("{\"a\":\"\x80secret-value\"}");
    // C0 AF is a two-byte spelling of "/" (2F), which UTF-8 allows only in its one-byte form.
    QTest::newRow("overlong slash") << QByteArray("{\"a\":\"\xc0\xafsecret-value\"}");
    // ED A0 80 would decode to U+D800, half of a surrogate pair and not a character.
    QTest::newRow("surrogate") << QByteArray("{\"a\":\"\xed\xa0\x80secret-value\"}");
    // F4 90 80 80 would decode to U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("{\"a\":\"\xf4\x90\x80\x80secret-value\"}");
    // E2 82 begins a three-byte character whose last byte is absent. It stands after a complete
    // object, so the check must cover the text to its end.
    QTest::newRow("cut multibyte at end") << QByteArray("{\"secret-value\":1}\xe2\x82");
    QTest::newRow("Latin-1 umlaut") << QByteArray("{\"a\":\"K\xf6ln secret-value\"}");
}

void TestEnvelope::plaintextFailures() {
    QFETCH(QByteArray, plaintext);
    const Bytes key = testKey();
    // Runs each plaintext with both IV lengths, since a 12-byte IV is used directly and a 16-byte
    // one goes through GHASH.
    for (const Bytes& iv : {Bytes(16, 3), Bytes(12, 3)}) {
        const Json envelope = receivedEnvelope(key, iv, Bytes(plaintext.begin(), plaintext.end()));
        // Written out instead of using the exception macro because the message has to be
        // inspected. QFAIL leaves the function, so an accepted plaintext cannot pass unnoticed.
        try {
            openReceivedForm(key, envelope);
            QFAIL("plaintext was accepted");
        } catch (const EnvelopeError& e) {
            // The message names the fault, never the content.
            QVERIFY2(std::string_view(e.what()).find("secret-value") == std::string_view::npos, e.what());
        }
    }
}

void TestEnvelope::sealRejects_data() {
    QTest::addColumn<int>("keySize");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("short key") << 31 << QByteArray("{}");
    QTest::newRow("no key") << 0 << QByteArray("{}");
    // From here on the key is valid, and it is the value that is refused for not being an object.
    QTest::newRow("list") << 32 << QByteArray("[]");
    QTest::newRow("number") << 32 << QByteArray("5");
}

void TestEnvelope::sealRejects() {
    QFETCH(int, keySize);
    QFETCH(QByteArray, json);
    const Bytes key(static_cast<std::size_t>(keySize), 9);
    const Json value = Json::parse(json.toStdString());
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, sealSentForm(key, value));
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, sealReceivedForm(key, value));
}

void TestEnvelope::sealRejectsTextThatIsNotUtf8() {
    // The Json constructor takes the bytes unchecked, and the library objects only when the value
    // is written out as text. Sealing must therefore report that failure as EnvelopeError, not let
    // the library's own exception through.
    const Json object{{"name", std::string("K\xf6ln")}};
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, sealSentForm(testKey(), object));
    QVERIFY_THROWS_EXCEPTION(EnvelopeError, sealReceivedForm(testKey(), object));
}

QTEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
