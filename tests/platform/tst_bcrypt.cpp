/*
 * Holds the project's own bcrypt to libxcrypt and to fixed answers, and checks when verifyBcrypt
 * says Match, Mismatch or Unusable. A setting or a full hash goes through parseSetting, the parsed
 * result to hashOwn or hashSystem, and the texts that come back are compared. Random passwords and
 * salts come from one generator shared by the whole run, while most of the damaged hashes are made
 * from a single good one. The base64 and comparison helpers are tested on their own at the end.
 */
#include "bcrypt_known_answers.h"

#include <platform/bcrypt.h>
#include <platform/bcrypt_hash.h>
#include <QRandomGenerator>
#include <QTest>
#include <string>

using namespace tessaly::platform;
using tessaly::test::bcryptKnownAnswers;

// Test columns of this type need it known to Qt's meta-type system, and the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(tessaly::platform::BcryptVerdict)

namespace {

// One seed per run, printed, so a failing row can be made again.
QRandomGenerator& rng() {
    // Seeded on the first call only; later calls go on in the same sequence. What a row gets thus
    // depends on the draws before it, so repeating a row takes the same seed and the same earlier
    // draws.
    static QRandomGenerator generator = [] {
        const quint32 seed = QRandomGenerator::system()->generate();
        qInfo("bcrypt test seed: %u", seed);
        return QRandomGenerator(seed);
    }();
    return generator;
}

// Goes through the encoder instead of picking random characters: 16 bytes fill 21 characters and
// two bits of the 22nd, whose other four bits must be clear for the salt to be accepted.
std::string randomSalt() {
    std::array<std::uint8_t, bcrypt::saltBytes> bytes{};
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng().bounded(256));
    }
    return bcrypt::encodeBase64(bytes.data(), bytes.size());
}

// The upper bound is exclusive, so this gives '!' to '~', without the space. One character is one
// byte, which lets the callers place text exactly around the 72-byte limit.
std::string randomAscii(int size) {
    std::string out;
    for (int i = 0; i < size; ++i) {
        out += static_cast<char>(rng().bounded(0x21, 0x7f));
    }
    return out;
}

// Any byte but NUL, so also text that is not UTF-8.
std::string randomBytes(int size) {
    // libxcrypt takes the password as a C string, so a NUL would end it early there and the two
    // implementations would hash different text.
    std::string out;
    for (int i = 0; i < size; ++i) {
        out += static_cast<char>(rng().bounded(1, 256));
    }
    return out;
}

// The cost takes exactly two digits: "b" and 4 give "$2b$04$", followed by 22 salt characters, 29
// in all.
std::string setting(const char* revision, int cost) {
    const std::string costText = (cost < 10 ? "0" : "") + std::to_string(cost);
    return std::string("$2") + revision + "$" + costText + "$" + randomSalt();
}

// Takes a bare setting or a full hash, of which only the setting part matters. A text that does
// not parse gives an empty string, so the caller's comparison with a real hash fails.
std::string own(std::string_view password, std::string_view settingText) {
    const auto parsed = bcrypt::parseSetting(settingText);
    return parsed ? bcrypt::hashOwn(password, *parsed) : std::string();
}

// The same for the system's library; here the hashing itself can fail too, and that also ends in
// an empty string.
std::string viaLibxcrypt(std::string_view password, std::string_view settingText) {
    const auto parsed = bcrypt::parseSetting(settingText);
    const auto hash = parsed ? bcrypt::hashSystem(password, *parsed) : std::nullopt;
    return hash ? *hash : std::string();
}

// The hash of the empty password at cost 04. The table is constexpr, so its text is ready when
// this string is built at start-up.
const std::string validHash(bcryptKnownAnswers[0].hash);

// Positions count from 0: the cost is at 4 and 5, the salt at 7 to 28, the digest at 29 to 59.
// replaced(5, '3') therefore starts with "$2b$03$".
std::string replaced(std::size_t at, char c) {
    std::string out = validHash;
    out[at] = c;
    return out;
}

} // namespace

class TestBcrypt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void knownAnswers_data() {
        QTest::addColumn<std::string>("password");
        QTest::addColumn<std::string>("hash");
        for (const auto& answer : bcryptKnownAnswers) {
            QTest::newRow(answer.name) << std::string(answer.password) << std::string(answer.hash);
        }
    }
    void knownAnswers() {
        QFETCH(std::string, password);
        QFETCH(std::string, hash);
        // The hash serves as its own setting, so the result must repeat it in full, revision and
        // cost included.
        QCOMPARE(own(password, hash), hash);
        QCOMPARE(viaLibxcrypt(password, hash), hash);
        QCOMPARE(verifyBcrypt(password, hash), BcryptVerdict::Match);
        // Flipping the lowest bit of the first byte turns "Vault" into "Wault", a change well
        // inside the 72 bytes that count. The empty password has no byte to flip and gets one
        // first.
        std::string other = password.empty() ? std::string("a") : password;
        other[0] = static_cast<char>(other[0] ^ 1);
        QCOMPARE(verifyBcrypt(other, hash), BcryptVerdict::Mismatch);
    }

    // Our implementation against the system's (libxcrypt here), byte for byte, over every revision, the cost
    // factors, the 72-byte limit and text that is not ASCII.
    void ownMatchesLibxcrypt_data() {
        QTest::addColumn<std::string>("password");
        QTest::addColumn<std::string>("setting");
        const struct {
            const char* name;
            std::string password;
        } passwords[] = {
            {"0 bytes", {}},
            {"1 byte", randomAscii(1)},
            {"71 bytes", randomAscii(71)},
            {"72 bytes", randomAscii(72)},
            {"73 bytes", randomAscii(73)},
            {"100 bytes", randomAscii(100)},
            {"umlauts", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln " + randomAscii(8)},
            // A four-byte character across the limit: its first two bytes count, the rest not.
            {"emoji across 72", randomAscii(70) + "\xf0\x9f\x94\x91" + randomAscii(4)},
            {"bytes that are not UTF-8", randomBytes(40)},
            {"255 bytes", randomAscii(255)},
            {"256 bytes", randomAscii(256)},
            {"300 bytes", randomAscii(300)},
        };
        // The passwords are drawn once and shared by the three revisions, but setting() draws a
        // new salt for each row.
        for (const char* revision : {"a", "b", "y"}) {
            for (const auto& p : passwords) {
                QTest::addRow("$2%s$04 %s", revision, p.name) << p.password << setting(revision, 4);
            }
        }
        // Each step of the cost doubles the time, so the higher ones get a row each.
        const char* revisions[] = {"a", "b", "y", "b"};
        // Costs 5 to 8 index the four revisions as 0 to 3; a higher last cost needs another entry
        // in that array.
        for (int cost = 5; cost <= 8; ++cost) {
            const char* revision = revisions[cost - 5];
            // Lengths run from 1 to 79, so some of these passwords can pass the 72-byte limit.
            const std::string password = randomBytes(static_cast<int>(rng().bounded(1, 80)));
            QTest::addRow("$2%s$%02d random", revision, cost) << password << setting(revision, cost);
        }
    }
    void ownMatchesLibxcrypt() {
        QFETCH(std::string, password);
        QFETCH(std::string, setting);
        const std::string expected = viaLibxcrypt(password, setting);
        // If neither side accepted the setting, both would return an empty string and compare
        // equal; the length check rules that out.
        QCOMPARE(expected.size(), bcrypt::hashLength);
        QCOMPARE(own(password, setting), expected);
        QCOMPARE(verifyBcrypt(password, expected), BcryptVerdict::Match);
    }

    void onlyTheFirst72BytesCount() {
        const std::string salt = setting("b", 4);
        const std::string seventyTwo = randomAscii(72);
        const std::string hash = own(seventyTwo, salt);
        QCOMPARE(own(seventyTwo + "tail", salt), hash);
        QCOMPARE(verifyBcrypt(seventyTwo + randomAscii(30), hash), BcryptVerdict::Match);
        // The other side of the limit: byte 72 itself still counts, so dropping it must change the
        // hash.
        QVERIFY(own(seventyTwo.substr(0, 71), salt) != hash);
        QCOMPARE(verifyBcrypt(seventyTwo.substr(0, 71), hash), BcryptVerdict::Mismatch);
    }

    // "$2a$" keeps the full length of a long password instead of wrapping it at 256.
    void revision2aIsRevision2b_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("256") << 256;
        QTest::newRow("260") << 260;
        QTest::newRow("300") << 300;
    }
    void revision2aIsRevision2b() {
        QFETCH(int, size);
        const std::string password = randomAscii(size);
        const std::string b = setting("b", 4);
        // Swaps only the revision letter and keeps cost and salt, so the digests can be compared.
        const std::string a = "$2a" + b.substr(3);
        // The letter is part of the setting and differs, hence the comparison starts behind it.
        QCOMPARE(own(password, a).substr(bcrypt::settingLength), own(password, b).substr(bcrypt::settingLength));
        // A wrapped length would hash only the first size % 256 bytes.
        const std::string wrapped = password.substr(0, static_cast<std::size_t>(size % 256));
        // Sizes 256, 260 and 300 would wrap to 0, 4 and 44 bytes. All are below 72, so a wrapped
        // length would show in the hash.
        QVERIFY(own(wrapped, a) != own(password, a));
        QCOMPARE(own(password, a), viaLibxcrypt(password, a));
    }

    void mismatches_data() {
        QTest::addColumn<std::string>("password");
        const std::string right(bcryptKnownAnswers[1].password);
        QTest::newRow("other case") << std::string("vault password");
        QTest::newRow("trailing space") << right + " ";
        QTest::newRow("leading space") << " " + right;
        QTest::newRow("one character less") << right.substr(0, right.size() - 1);
        QTest::newRow("empty") << std::string();
        // Code that handled the password as a C string would stop at the NUL, see the right
        // password and report a match.
        QTest::newRow("NUL inside") << right + std::string(1, '\0') + "x";
        QTest::newRow("NUL after it") << right + std::string(1, '\0');
    }
    void mismatches() {
        QFETCH(std::string, password);
        // The hash is well formed, so a wrong password has to give Mismatch and not Unusable.
        QCOMPARE(verifyBcrypt(password, bcryptKnownAnswers[1].hash), BcryptVerdict::Mismatch);
    }

    void unusable_data() {
        QTest::addColumn<std::string>("hash");
        // The 57 characters from the '$' before the cost onwards, ready to go behind another
        // revision.
        const std::string body = validHash.substr(3);
        QTest::newRow("empty") << std::string();
        QTest::newRow("garbage") << std::string("not a hash at all");
        const std::string old = "$2" + body.substr(1);
        QTest::newRow("old $2$") << old;
        QTest::newRow("old $2$ padded to 60") << old + ".";
        QTest::newRow("$2x$") << "$2x" + body;
        QTest::newRow("$2c$") << "$2c" + body;
        QTest::newRow("upper case revision") << "$2B" + body;
        QTest::newRow("SHA-512 crypt") << std::string("$6$saltsalt$") + std::string(86, 'a');
        // bcrypt costs run from 04 to 31, so 03 and 32 lie just outside the range on either side.
        QTest::newRow("cost 03") << replaced(5, '3');
        QTest::newRow("cost 32") << replaced(4, '3').replace(5, 1, "2");
        QTest::newRow("cost 99") << replaced(4, '9').replace(5, 1, "9");
        QTest::newRow("cost with a letter") << replaced(5, 'a');
        QTest::newRow("one-digit cost") << "$2b$4$" + validHash.substr(7);
        QTest::newRow("no $ after the cost") << replaced(6, '.');
        QTest::newRow("setting only") << validHash.substr(0, bcrypt::settingLength);
        QTest::newRow("one character short") << validHash.substr(0, bcrypt::hashLength - 1);
        QTest::newRow("one character more") << validHash + "a";
        QTest::newRow("trailing newline") << validHash + "\n";
        QTest::newRow("leading space") << " " + validHash;
        QTest::newRow("'+' in the salt") << replaced(10, '+');
        QTest::newRow("'=' in the hash") << replaced(40, '=');
        // 58 characters and a two-byte 'ä' make 60 bytes again: the length is right and only the
        // characters can give it away.
        QTest::newRow("non-ASCII in the hash") << validHash.substr(0, 58) + "\xc3\xa4";
        QTest::newRow("NUL in the hash") << replaced(40, '\0');
        // The unused low bits of the last salt and hash characters must be clear.
        QTest::newRow("salt's last character") << replaced(bcrypt::settingLength - 1, 'f');
        // The good hash ends in 'K', value 12 or 001100, whose two spare bits are clear; 'L' is
        // 001101. In the salt row above, 'e' is 100000 and 'f' 100001, where four bits are spare.
        QTest::newRow("hash's last character") << replaced(bcrypt::hashLength - 1, 'L');
    }
    void unusable() {
        QFETCH(std::string, hash);
        // The password that fits the undamaged hash: a parser that overlooked the damage could
        // answer Match here, and Mismatch for the other password below.
        QCOMPARE(verifyBcrypt(bcryptKnownAnswers[0].password, hash), BcryptVerdict::Unusable);
        QCOMPARE(verifyBcrypt("password", hash), BcryptVerdict::Unusable);
    }

    void base64_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("salt") << int(bcrypt::saltBytes);
        QTest::newRow("digest") << 23;
        QTest::newRow("whole groups") << 24;
    }
    void base64() {
        QFETCH(int, size);
        std::string bytes = randomBytes(size);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const std::string text = bcrypt::encodeBase64(data, bytes.size());
        // Four characters for three bytes, rounded up and without padding: 16 bytes give 22, 23
        // give 31 and 24 give 32.
        QCOMPARE(text.size(), static_cast<std::size_t>((size * 4 + 2) / 3));
        std::string back(bytes.size(), '\0');
        QVERIFY(bcrypt::decodeBase64(text, reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
        QCOMPARE(back, bytes);
        // One character less cannot fill the buffer, and the decoder must say so. This comes last
        // because the call may write to the buffer compared above.
        QVERIFY(!bcrypt::decodeBase64(text.substr(1), reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
    }

    void base64Alphabet() {
        const std::uint8_t zeros[3] = {0, 0, 0};
        const std::uint8_t ones[3] = {0xff, 0xff, 0xff};
        // The bits of 00 10 83 regroup into 0, 1, 2, 3, which shows the order of the alphabet as
        // well as that of the bits.
        const std::uint8_t counting[3] = {0x00, 0x10, 0x83};
        QCOMPARE(bcrypt::encodeBase64(zeros, 3), std::string("...."));
        QCOMPARE(bcrypt::encodeBase64(ones, 3), std::string("9999"));
        QCOMPARE(bcrypt::encodeBase64(counting, 3), std::string("./AB"));
    }

    void constantTimeEqual_data() {
        QTest::addColumn<std::string>("a");
        QTest::addColumn<std::string>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << validHash << validHash << true;
        QTest::newRow("both empty") << std::string() << std::string() << true;
        QTest::newRow("first byte") << validHash << replaced(0, '#') << false;
        QTest::newRow("last byte") << validHash << replaced(bcrypt::hashLength - 1, 'A') << false;
        // Equal over the shorter length, so the lengths have to be compared as well.
        QTest::newRow("prefix") << validHash << validHash.substr(0, 59) << false;
    }
    void constantTimeEqual() {
        QFETCH(std::string, a);
        QFETCH(std::string, b);
        QFETCH(bool, equal);
        QCOMPARE(bcrypt::constantTimeEqual(a, b), equal);
    }
};

QTEST_GUILESS_MAIN(TestBcrypt)
#include "tst_bcrypt.moc"
