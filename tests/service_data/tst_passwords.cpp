/*
 * Tests the two kinds of password hash: Argon2id for accounts, with a cost that can be set, and
 * bcrypt for vaults, with a fixed one. Each kind is checked for its encoded prefix, for matching
 * just the right password, for a new salt each time and for returning false on damaged hashes. The
 * account cost is shared state that init() sets low again before each test, so that a test may
 * change it without affecting the next. bcrypt is also checked against hashes made elsewhere, so
 * that hashing and verifying cannot merely agree on the same mistake.
 */
#include "service/domain/passwords.h"

#include <array>
#include <crypt.h>
#include <memory>
#include <QtTest>
#include <stdexcept>

using namespace tessaly::service;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A bcrypt hash made by libxcrypt itself with another revision prefix, at the lowest cost.
std::string foreignBcrypt(const char* prefix, const std::string& password) {
    // Fixed bytes instead of random ones, so the salt and the hash are the same in each run.
    // bcrypt takes a salt of 16 bytes.
    const std::array<char, 16> random{'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn(prefix, 4, random.data(), int(random.size()), setting.data(), int(setting.size())) ==
        nullptr) {
        // An empty result fails the caller's check of the prefix, so a failure here is not
        // mistaken for a hash.
        return {};
    }
    // The work area is large, so it goes on the heap; make_unique also zeroes it, as crypt_r()
    // expects before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), setting.data(), data.get());
    // crypt_r() returns a pointer into `data`, so the hash is copied out before `data` is freed.
    return out == nullptr ? std::string() : std::string(out);
}

// Passes, memory in KiB and lanes, in this order: it shows up in a hash as m=256,t=1,p=1. It is
// far too cheap for real use but keeps the tests quick.
const AccountHashCost quickCost{1, 256, 1};

} // namespace

class TestPasswords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test and again for each data row. A _data slot runs before
    // it, and so hashes with the cost the previous test left.
    void init() { setAccountHashCost(quickCost); }
    // Called once after the last test; a default-made AccountHashCost holds the normal cost.
    void cleanupTestCase() { setAccountHashCost(AccountHashCost{}); }

    void accountHashUsesTheBaselineCostByDefault();
    void accountHashVerifies_data();
    void accountHashVerifies();
    void accountHashesAreSalted();
    void accountVerifyRejectsMalformedHashes_data();
    void accountVerifyRejectsMalformedHashes();
    void dummyHashFollowsTheCurrentCost();

    void vaultHashIsBcrypt2bCost10();
    void vaultHashVerifies_data();
    void vaultHashVerifies();
    void vaultVerifyAcceptsOtherRevisions_data();
    void vaultVerifyAcceptsOtherRevisions();
    void vaultVerifyMatchesKnownVectors_data();
    void vaultVerifyMatchesKnownVectors();
    void vaultVerifyRejectsMalformedHashes_data();
    void vaultVerifyRejectsMalformedHashes();
    void vaultPasswordWithNulIsRefused();
};

void TestPasswords::accountHashUsesTheBaselineCostByDefault() {
    // init() has just set the quick cost, so the default has to be put back before it can be seen
    // in the hash.
    setAccountHashCost(AccountHashCost{});
    const auto hash = q(hashAccountPassword("correct horse"));
    QVERIFY2(hash.startsWith(QStringLiteral("$argon2id$v=19$m=19456,t=2,p=1$")), qPrintable(hash));
    QVERIFY(verifyAccountPassword("correct horse", hash.toStdString()));
}

void TestPasswords::accountHashVerifies_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("attempt");
    QTest::addColumn<bool>("matches");
    QTest::newRow("same") << QByteArray("s3cret-pass") << QByteArray("s3cret-pass") << true;
    QTest::newRow("other case") << QByteArray("s3cret-pass") << QByteArray("S3cret-pass") << false;
    QTest::newRow("one character more") << QByteArray("s3cret-pass") << QByteArray("s3cret-pass ") << false;
    QTest::newRow("prefix") << QByteArray("s3cret-pass") << QByteArray("s3cret") << false;
    QTest::newRow("empty attempt") << QByteArray("s3cret-pass") << QByteArray() << false;
    QTest::newRow("non-ASCII") << QByteArray("p\xc3\xa4sswort") << QByteArray("p\xc3\xa4sswort") << true;
    // Both start with "ab" and a NUL. Code that treated them as C strings would compare "ab" with
    // "ab" and wrongly accept the attempt.
    QTest::newRow("differs after a NUL") << QByteArray("ab\0cd", 5) << QByteArray("ab\0ce", 5) << false;
}

void TestPasswords::accountHashVerifies() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, attempt);
    QFETCH(bool, matches);
    const auto hash = hashAccountPassword(std::string_view(password.constData(), password.size()));
    QVERIFY(q(hash).startsWith(QStringLiteral("$argon2id$v=19$m=256,t=1,p=1$")));
    QCOMPARE(verifyAccountPassword(std::string_view(attempt.constData(), attempt.size()), hash), matches);
}

// The salt is stored inside the encoded hash, which is why two different hashes of one password
// both verify.
void TestPasswords::accountHashesAreSalted() {
    const auto a = hashAccountPassword("same password");
    const auto b = hashAccountPassword("same password");
    QVERIFY(a != b);
    QVERIFY(verifyAccountPassword("same password", a));
    QVERIFY(verifyAccountPassword("same password", b));
}

void TestPasswords::accountVerifyRejectsMalformedHashes_data() {
    QTest::addColumn<QByteArray>("encoded");
    // Made from "pw", the password the test tries, so without the damage the rows derived from it
    // would verify.
    const auto good = QByteArray::fromStdString(hashAccountPassword("pw"));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("not a hash");
    // replace() and insert() change the array in place, so each row works on a copy and `good`
    // stays whole for the next.
    QTest::newRow("argon2i form") << QByteArray(good).replace("$argon2id$", "$argon2i$");
    QTest::newRow("truncated") << good.left(good.size() - 5);
    QTest::newRow("bcrypt") << QByteArray("$2b$04$abcdefghijklmnopqrstuu5Ry3UqOQ8lvy9YT5TaH1n0kzkVfLbPK");
    // "$argon2id$" is ten characters long, so the NUL comes right after it and a C string function
    // would see nothing of the rest.
    QTest::newRow("NUL inside") << QByteArray(good).insert(10, '\0');
}

void TestPasswords::accountVerifyRejectsMalformedHashes() {
    QFETCH(QByteArray, encoded);
    QVERIFY(!verifyAccountPassword("pw", std::string_view(encoded.constData(), encoded.size())));
}

void TestPasswords::dummyHashFollowsTheCurrentCost() {
    const auto first = dummyAccountPasswordHash();
    QVERIFY(q(first).startsWith(QStringLiteral("$argon2id$v=19$m=256,t=1,p=1$")));
    // A newly made hash would have another salt, so equal results show that the dummy is kept
    // between calls as long as the cost stays the same.
    QCOMPARE(dummyAccountPasswordHash(), first);
    QVERIFY(!verifyAccountPassword("", first));
    QVERIFY(!verifyAccountPassword("password", first));
    // A change of cost must replace the kept dummy: the new one has to carry m=512 and t=2.
    setAccountHashCost(AccountHashCost{2, 512, 1});
    QVERIFY(q(dummyAccountPasswordHash()).startsWith(QStringLiteral("$argon2id$v=19$m=512,t=2,p=1$")));
}

// The account cost that init() sets has no effect here: the cost stays 10. The 60 characters are 7
// of prefix, 22 of salt and 31 of digest.
void TestPasswords::vaultHashIsBcrypt2bCost10() {
    const auto hash = q(hashVaultPassword("vault pass"));
    QVERIFY2(hash.startsWith(QStringLiteral("$2b$10$")), qPrintable(hash));
    QCOMPARE(hash.size(), 60);
    QVERIFY(hash != q(hashVaultPassword("vault pass")));
}

// Unlike the account table this one has no row with a NUL, since hashVaultPassword() throws on
// one.
void TestPasswords::vaultHashVerifies_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("attempt");
    QTest::addColumn<bool>("matches");
    QTest::newRow("same") << QByteArray("vault pass") << QByteArray("vault pass") << true;
    QTest::newRow("other case") << QByteArray("vault pass") << QByteArray("Vault pass") << false;
    QTest::newRow("trailing space") << QByteArray("vault pass") << QByteArray("vault pass ") << false;
    QTest::newRow("empty attempt") << QByteArray("vault pass") << QByteArray() << false;
    QTest::newRow("non-ASCII") << QByteArray("gr\xc3\xbc\xc3\x9f") << QByteArray("gr\xc3\xbc\xc3\x9f")
                               << true;
}

void TestPasswords::vaultHashVerifies() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, attempt);
    QFETCH(bool, matches);
    const auto hash = hashVaultPassword(password.toStdString());
    QCOMPARE(verifyVaultPassword(attempt.toStdString(), hash), matches);
}

void TestPasswords::vaultVerifyAcceptsOtherRevisions_data() {
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("2a") << QByteArray("$2a$");
    QTest::newRow("2b") << QByteArray("$2b$");
    QTest::newRow("2y") << QByteArray("$2y$");
}

void TestPasswords::vaultVerifyAcceptsOtherRevisions() {
    QFETCH(QByteArray, prefix);
    const auto hash = foreignBcrypt(prefix.constData(), "shared secret");
    // Also fails when foreignBcrypt() returned an empty text, before the verification could give a
    // misleading result.
    QVERIFY2(q(hash).startsWith(QString::fromLatin1(prefix)), hash.c_str());
    QVERIFY(verifyVaultPassword("shared secret", hash));
    QVERIFY(!verifyVaultPassword("shared secreT", hash));
}

void TestPasswords::vaultVerifyMatchesKnownVectors_data() {
    // Published bcrypt test vectors, so the check does not only agree with its own hashes.
    QTest::addColumn<QByteArray>("password");
    // The hash carries its own cost, here 05 or 2^5 rounds, and its salt, so verifying has to take
    // both from it and not from the current settings.
    QTest::addColumn<QByteArray>("hash");
    QTest::newRow("U*U") << QByteArray("U*U")
                         << QByteArray("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
    QTest::newRow("U*U*") << QByteArray("U*U*")
                          << QByteArray("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK");
    QTest::newRow("U*U*U") << QByteArray("U*U*U")
                           << QByteArray("$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a");
    QTest::newRow("empty") << QByteArray()
                           << QByteArray("$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy");
}

void TestPasswords::vaultVerifyMatchesKnownVectors() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, hash);
    QVERIFY(verifyVaultPassword(password.toStdString(), hash.toStdString()));
    QVERIFY(!verifyVaultPassword(password.toStdString() + "x", hash.toStdString()));
}

void TestPasswords::vaultVerifyRejectsMalformedHashes_data() {
    QTest::addColumn<QByteArray>("hash");
    // As with the account hashes, the damaged rows come from a valid hash of the password that the
    // test tries.
    const auto good = QByteArray::fromStdString(hashVaultPassword("pw"));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("prefix only") << QByteArray("$2b$");
    // The stored text equals the password itself, so a plain comparison of the two would wrongly
    // accept it.
    QTest::newRow("text") << QByteArray("pw");
    QTest::newRow("md5-crypt") << QByteArray("$1$saltsalt$2vvaaTGhvHBbxh8pgHaAa/");
    QTest::newRow("old $2$") << QByteArray(good).replace(0, 4, "$2$");
    QTest::newRow("truncated") << good.left(good.size() - 1);
    // Picks a letter that is sure to differ from the present one: "b" when the hash ends in "a",
    // otherwise "a". The length stays 60, so only the comparison of the digest can refuse it.
    QTest::newRow("last character changed")
        << QByteArray(good).replace(good.size() - 1, 1, good.endsWith('a') ? "b" : "a");
    // Position 20 lies within the salt, which takes up characters 7 to 28.
    QTest::newRow("NUL inside") << QByteArray(good).insert(20, '\0');
}

void TestPasswords::vaultVerifyRejectsMalformedHashes() {
    QFETCH(QByteArray, hash);
    QVERIFY(!verifyVaultPassword("pw", std::string_view(hash.constData(), hash.size())));
}

// Hashing throws, while verifying just returns false, so an attempt with a NUL counts as a wrong
// password. The last check would fail if the attempt were cut to "ab", whose hash it is tried
// against.
void TestPasswords::vaultPasswordWithNulIsRefused() {
    // crypt() would stop at the NUL, so "ab\0cd" would hash like "ab".
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, hashVaultPassword(std::string_view("ab\0cd", 5)));
    const auto hash = hashVaultPassword("ab");
    QVERIFY(verifyVaultPassword("ab", hash));
    QVERIFY(!verifyVaultPassword(std::string_view("ab\0cd", 5), hash));
}

QTEST_GUILESS_MAIN(TestPasswords)
#include "tst_passwords.moc"
