/*
 * Feeds archives, hash lists, paths, URLs and signatures built in memory to the update functions
 * and compares what they accept, refuse or pick. The builders in the unnamed namespace make
 * complete JSON, so many refusal rows start from good input and spoil one field of it. A function
 * ending in _data fills a table, and Qt Test runs the function of the same name without the suffix
 * once per row, where QFETCH reads the columns by name. The slots share no state, so one can run
 * alone or in another order.
 */
#include <core/json.h>
#include <core/update_check.h>
#include <memory>
#include <openssl/evp.h>
#include <QtTest>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

// The expected digest comes from the tested function itself, so entries built with it would agree
// even under another algorithm. The fixed vector in digestIsBlake2b512 is what pins the algorithm.
QString digestOf(const QByteArray& bytes) {
    return fileDigest(bytes);
}

// The braces hold only pairs that start with a string, which is what makes them a JSON object
// instead of a list of lists.
Json item(const char* version, qint64 shortVersion, const char* platform, bool mandatory = false) {
    return {{"version", version},   {"shortVersion", shortVersion},     {"changes", Json::array()},
            {"date", "2026-12-01"}, {"mandatory", mandatory},           {"url", "https://u.example/v"},
            {"platform", platform}};
}

// Lists are built element by element: a braced list of one object would be that object.
Json listOf(std::initializer_list<Json> elements) {
    // Starting from an explicit array matters for zero elements: a default Json is null, and the
    // rows with no items need [] in the text.
    Json list = Json::array();
    for (const Json& element : elements) {
        list.push_back(element);
    }
    return list;
}

QByteArray archiveText(std::initializer_list<Json> items) {
    const std::string text =
        Json{{"appName", "Tessaly"}, {"description", "d"}, {"items", listOf(items)}}.dump();
    return QByteArray::fromStdString(text);
}

QByteArray hashListText(std::initializer_list<Json> entries) {
    return QByteArray::fromStdString(listOf(entries).dump());
}

// Digest and length come from the same bytes and so agree: the bytes 123 give a length of 3. Rows
// that need a wrong field overwrite it in a copy afterwards.
Json entry(const std::string& path, const QByteArray& bytes) {
    return {{"path", path}, {"calculatedHash", digestOf(bytes).toStdString()}, {"length", bytes.size()}};
}

} // namespace

// Qt Test finds the checks by their being private slots, so a new one has to stand in that
// section. A failed QVERIFY or QCOMPARE returns from the slot at once, which is why later lines
// may dereference what an earlier one verified.
class TestUpdateCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newest_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<qint64>("installed");
        QTest::addColumn<QString>("offered"); // empty: nothing offered

        // Asking for the platform at run time keeps the rows true wherever the test is built: own
        // matches the running system and other is a name that differs from it.
        const QString linux = updatePlatform();
        const std::string own = linux.toStdString();
        const std::string other = linux == u"linux"_s ? "windows" : "linux";
        // 9 is greater than the installed 1, so only the platform can be the reason that nothing
        // is offered.
        QTest::newRow("only other platforms") << archiveText({item("9.0", 9, other.c_str())}) << 1LL << QString();
        QTest::newRow("no items") << archiveText({}) << 1LL << QString();
        // The greatest number stands in the middle (3, 5, 4), so code that took the first or the
        // last item would fail.
        QTest::newRow("greatest wins") << archiveText({item("3.0", 3, own.c_str()), item("5.0", 5, own.c_str()),
                                                       item("4.0", 4, own.c_str())})
                                       << 1LL << u"5.0"_s;
        // Both items have the number 5 and differ only in their version text, which shows which of
        // them was picked.
        QTest::newRow("later item wins a tie")
            << archiveText({item("5.0-a", 5, own.c_str()), item("5.0-b", 5, own.c_str())}) << 1LL << u"5.0-b"_s;
        QTest::newRow("other platform's greater number ignored")
            << archiveText({item("2.0", 2, own.c_str()), item("9.0", 9, other.c_str())}) << 1LL << u"2.0"_s;
        // An offer needs a greater number, not an equal one: 2 against an installed 2 gives
        // nothing.
        QTest::newRow("equal version") << archiveText({item("2.0", 2, own.c_str())}) << 2LL << QString();
        QTest::newRow("older version") << archiveText({item("2.0", 2, own.c_str())}) << 3LL << QString();
    }

    void newest() {
        QFETCH(QByteArray, archive);
        QFETCH(qint64, installed);
        QFETCH(QString, offered);
        QString error;
        const auto parsed = parseUpdateArchive(archive, &error);
        QVERIFY2(parsed, qPrintable(error));
        const auto newest = newestItem(*parsed, updatePlatform(), installed);
        // No offer is turned into an empty string, so one comparison covers the rows with an offer
        // and those without.
        QCOMPARE(newest ? newest->version : QString(), offered);
    }

    void malformedArchive_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << "{"_ba;
        QTest::newRow("a list") << "[]"_ba;
        QTest::newRow("no appName") << R"({"description":"d","items":[]})"_ba;
        QTest::newRow("no description") << R"({"appName":"T","items":[]})"_ba;
        QTest::newRow("items not a list") << R"({"appName":"T","description":"d","items":{}})"_ba;
        // From here on each row spoils one field of an item that would otherwise parse, so the
        // refusal can be put down to that field.
        Json noUrl = item("2.0", 2, "linux");
        noUrl.erase("url");
        QTest::newRow("item without url") << archiveText({noUrl});
        Json textNumber = item("2.0", 2, "linux");
        // The text "2" must not be converted to a number.
        textNumber["shortVersion"] = "2";
        QTest::newRow("shortVersion as text") << archiveText({textNumber});
        Json badChange = item("2.0", 2, "linux");
        // A number is refused as a change type although null is accepted, as
        // releaseNotesKeepNullTypes shows.
        badChange["changes"] = Json::array({{{"type", 3}, {"message", "m"}}});
        QTest::newRow("change type a number") << archiveText({badChange});
    }

    void malformedArchive() {
        QFETCH(QByteArray, text);
        QString error;
        QVERIFY(!parseUpdateArchive(text, &error));
        // The text starts out empty, so a refusal without a reason fails here.
        QVERIFY(!error.isEmpty());
    }

    // A null type becomes an empty string, and the change is kept in its place instead of being
    // dropped.
    void releaseNotesKeepNullTypes() {
        Json withNotes = item("2.0", 2, "linux");
        withNotes["changes"] = Json::array({{{"type", nullptr}, {"message", "Faster"}},
                                            {{"type", "fix"}, {"message", "Crash"}}});
        const auto parsed = parseUpdateArchive(archiveText({withNotes}), nullptr);
        QVERIFY(parsed);
        QCOMPARE(parsed->items[0].changes.size(), 2);
        QCOMPARE(parsed->items[0].changes[0].type, QString());
        QCOMPARE(parsed->items[0].changes[1].type, u"fix"_s);
        QCOMPARE(parsed->items[0].changes[1].message, u"Crash"_s);
    }

    // Both separators are tried in the rows because a published path may use either, and the
    // verdict must not depend on the system that runs the check.
    void paths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << u"tessaly.exe"_s << true;
        QTest::newRow("backslash folders") << u"platforms\\qwindows.dll"_s << true;
        QTest::newRow("slash folders") << u"assets/images/logo.png"_s << true;
        // Two dots matter only as a whole segment, so a plain search for them in the path would
        // wrongly refuse this name.
        QTest::newRow("dots inside a name") << u"a..b.txt"_s << true;
        QTest::newRow("parent, backslash") << u"..\\evil.exe"_s << false;
        QTest::newRow("parent, slash") << u"../evil"_s << false;
        QTest::newRow("parent in the middle") << u"a\\..\\..\\evil"_s << false;
        QTest::newRow("parent, mixed") << u"a/..\\evil"_s << false;
        QTest::newRow("parent alone") << u".."_s << false;
        QTest::newRow("parent with trailing dot") << u"...\\evil"_s << false;
        // Windows drops the blank at the end of a segment, which would turn this one into the
        // parent folder.
        QTest::newRow("parent with trailing space") << u".. \\evil"_s << false;
        QTest::newRow("current folder") << u".\\a"_s << false;
        QTest::newRow("absolute, slash") << u"/etc/passwd"_s << false;
        QTest::newRow("absolute, backslash") << u"\\Windows\\evil.dll"_s << false;
        QTest::newRow("UNC") << u"\\\\server\\share\\evil"_s << false;
        QTest::newRow("drive letter") << u"C:\\Windows\\evil.dll"_s << false;
        // Without a separator after the colon the path is relative to the current folder of drive
        // C, so looking for a leading separator does not catch it.
        QTest::newRow("drive-relative") << u"C:evil.dll"_s << false;
        QTest::newRow("alternate stream") << u"tessaly.exe:hidden"_s << false;
        // The literal carries its length, so the zero character is inside the string and does not
        // end it after the first letter.
        QTest::newRow("NUL") << u"a\u0000b"_s << false;
        QTest::newRow("newline") << u"a\nb"_s << false;
        QTest::newRow("empty segment") << u"a\\\\b"_s << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("the update folder") << u"update\\files\\x"_s << false;
        QTest::newRow("the update folder, other case") << u"UPDATE/x"_s << false;
        QTest::newRow("wildcard") << u"a*"_s << false;
        // Windows drops trailing dots and blanks, so these name the update folder too; the restart
        // helper refuses them, and with them the whole update.
        QTest::newRow("the update folder, trailing dot") << u"update.\\x"_s << false;
        QTest::newRow("the update folder, trailing blank") << u"Update /x"_s << false;
        // The folder name is compared as a whole segment, not as a prefix.
        QTest::newRow("a folder named like it") << u"updates/x"_s << true;
        // The helper counts bytes: 1,024 of UTF-8, whatever that is in characters.
        QTest::newRow("1024 bytes of UTF-8") << QString(512, u'\u00e9') << true;
        QTest::newRow("1026 bytes of UTF-8 in 513 characters") << QString(513, u'\u00e9') << false;
    }

    void paths() {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativePath(path), safe);
    }

    void hashList_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        const Json good = entry("lib\\a.dll", "abc");
        QTest::newRow("valid") << hashListText({good, entry("tessaly.exe", "x")}) << true;
        QTest::newRow("empty list") << hashListText({}) << true;
        // The good entry comes first to show that a single bad path loses the whole list, not just
        // its own entry.
        QTest::newRow("traversal refuses all") << hashListText({good, entry("..\\evil.exe", "x")}) << false;
        QTest::newRow("absolute refuses all") << hashListText({good, entry("/bin/sh", "x")}) << false;
        Json shortDigest = good;
        // Valid Base64, but four characters without padding decode to only 3 bytes.
        shortDigest["calculatedHash"] = "YWJj";
        QTest::newRow("digest not 64 bytes") << hashListText({shortDigest}) << false;
        Json notBase64 = good;
        // 88 characters are the Base64 length of 64 bytes, so a check of the text length alone
        // would let this through.
        notBase64["calculatedHash"] = std::string(88, '!');
        QTest::newRow("digest not Base64") << hashListText({notBase64}) << false;
        Json negative = good;
        negative["length"] = -1;
        QTest::newRow("negative length") << hashListText({negative}) << false;
        Json huge = good;
        // The LL on the first factor makes the product 64 bits wide; 2,147,483,648 is one more
        // than a 32-bit int holds.
        huge["length"] = 2LL * 1024 * 1024 * 1024;
        QTest::newRow("file past the limit") << hashListText({huge}) << false;
        // With separators and case evened out both are lib/a.dll, which Windows would treat as one
        // file with two different digests.
        QTest::newRow("same path twice, other case")
            << hashListText({entry("Lib/A.dll", "1"), entry("lib\\a.dll", "2")}) << false;
        QTest::newRow("not a list") << "{}"_ba << false;
        Json noLength = good;
        noLength.erase("length");
        QTest::newRow("no length") << hashListText({noLength}) << false;
    }

    void hashList() {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QString error;
        const auto list = parseHashList(text, UpdateLimits{}, &error);
        QCOMPARE(list.has_value(), accepted);
        // The error text is empty exactly when the list is accepted, so this checks both
        // directions.
        QCOMPARE(error.isEmpty(), accepted);
    }

    void hashListLimits() {
        UpdateLimits limits;
        limits.files = 2;
        // Three entries against a limit of two. The null error pointer must be tolerated on a
        // refusal too.
        QVERIFY(!parseHashList(hashListText({entry("a", "1"), entry("b", "2"), entry("c", "3")}), limits, nullptr));
        limits = UpdateLimits{};
        // Each file has 3 bytes and would fit in 5; only the sum of 6 goes over.
        limits.totalBytes = 5;
        QVERIFY(!parseHashList(hashListText({entry("a", "123"), entry("b", "456")}), limits, nullptr));
        const auto list = parseHashList(hashListText({entry("dir\\a", "123")}), UpdateLimits{}, nullptr);
        QVERIFY(list);
        QCOMPARE(list->first().path, u"dir/a"_s); // separators turned round for this system
        QCOMPARE(list->first().length, 3);
    }

    void changed() {
        const QList<FileDigest> installed{{u"a"_s, digestOf("1"), 1}, {u"b"_s, digestOf("2"), 1},
                                          {u"local-only"_s, digestOf("x"), 1}};
        // Only the published side is walked for differences: a file that exists just locally is
        // not reported.
        QVERIFY(changedFiles(installed.first(2), installed).isEmpty());
        // The first file is equal, the second has another digest and length, and the third is not
        // installed; the last two are expected, in published order.
        const QList<FileDigest> published{{u"a"_s, digestOf("1"), 1}, {u"b"_s, digestOf("22"), 2},
                                          {u"new"_s, digestOf("n"), 1}};
        const QList<FileDigest> changedList = changedFiles(published, installed);
        QCOMPARE(changedList.size(), 2);
        QCOMPARE(changedList[0].path, u"b"_s);
        QCOMPARE(changedList[1].path, u"new"_s);
    }

    void digestIsBlake2b512() {
        // RFC 7693, appendix A: BLAKE2b-512("abc").
        const QByteArray expected = QByteArray::fromHex(
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
        // The digest is the Base64 of the 64 raw bytes, not of their hex text, the same form that
        // calculatedHash carries.
        QCOMPARE(fileDigest("abc"), QString::fromLatin1(expected.toBase64()));
    }

    // https is accepted for a remote host, while plain http passes only for this machine itself,
    // by name or by its IPv4 or IPv6 loopback address.
    void urls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << u"https://updates.example.org/apps/tessaly/x"_s << true;
        QTest::newRow("http remote") << u"http://updates.example.org/apps/tessaly/x"_s << false;
        QTest::newRow("http loopback") << u"http://127.0.0.1:8080/x"_s << true;
        QTest::newRow("http localhost") << u"http://localhost/x"_s << true;
        QTest::newRow("http IPv6 loopback") << u"http://[::1]/x"_s << true;
        QTest::newRow("file") << u"file:///etc/passwd"_s << false;
        QTest::newRow("ftp") << u"ftp://updates.example.org/x"_s << false;
        // A user name or password in the URL refuses it even over https.
        QTest::newRow("credentials") << u"https://user:pw@updates.example.org/x"_s << false;
        QTest::newRow("no host") << u"https:///x"_s << false;
    }

    void urls() {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(isAllowedUpdateUrl(QUrl(url)), allowed);
    }

    void fileUrlEncodesSegments() {
        // A raw # or ? would start the fragment or the query and cut the path short, while the
        // slash between folders must stay a slash. FullyEncoded is needed because the default form
        // shows a blank undecorated.
        QCOMPARE(fileUrl(u"https://h/apps/tessaly/linux/2/"_s, u"dir/a b#?.txt"_s).toString(QUrl::FullyEncoded),
                 u"https://h/apps/tessaly/linux/2/dir/a%20b%23%3F.txt"_s);
    }

    void signatures() {
        // Keys are made afresh on each run, and the deleter frees them even when a failed check
        // returns early.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                &EVP_PKEY_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                  &EVP_PKEY_free);
        QVERIFY(key && other);
        // The verifier takes the public key as Base64 of its raw 32 bytes, which is the Ed25519
        // key size.
        auto publicText = [](EVP_PKEY* k) {
            unsigned char raw[32];
            size_t size = sizeof raw;
            EVP_PKEY_get_raw_public_key(k, raw, &size);
            return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
        };
        const QByteArray data = R"([{"path":"a"}])"_ba;
        unsigned char signature[64];
        size_t size = sizeof signature;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing; OpenSSL then signs
        // only in the one-shot call below, not in update steps.
        QVERIFY(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
        QVERIFY(EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<size_t>(data.size())) == 1);
        const QByteArray sig(reinterpret_cast<const char*>(signature), 64);

        QVERIFY(verifyEd25519(publicText(key.get()), data, sig));
        QVERIFY(!verifyEd25519(publicText(other.get()), data, sig));
        QVERIFY(!verifyEd25519(publicText(key.get()), data + " ", sig));
        QByteArray flipped = sig;
        // Writing through the index detaches the copy, so sig itself stays valid for the next
        // checks. The XOR turns a single bit.
        flipped[10] = static_cast<char>(flipped[10] ^ 1);
        QVERIFY(!verifyEd25519(publicText(key.get()), data, flipped));
        QVERIFY(!verifyEd25519(publicText(key.get()), data, sig.left(63)));
        QVERIFY(!verifyEd25519(u"not a key"_s, data, sig));
    }
};

// The guiless main creates only a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
