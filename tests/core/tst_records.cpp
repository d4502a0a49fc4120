/*
 * Checks how JSON turns into vault, shared vault and entry objects, how icon names map to icons,
 * and how observable values tell their listeners about changes. The conversion tests share one
 * path: a builder makes a complete, valid object, the test adds, replaces or removes a few keys,
 * and the matching fromJson must return the record or throw RecordError. Qt Test pairs a slot
 * ending in _data with the slot of the same name and runs the latter once per row, so the two must
 * agree on column names and types. The test class has no fields, so each test builds its own data
 * and none depends on another having run.
 */
#include "storage.h"
#include "records.h"

#include <QtTest>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

// Reads the bytes as a pointer range, so the text is not copied into a std::string first.
// Malformed text throws the JSON library's own error, not RecordError, so a typo in a row is not
// mistaken for a rejected record.
Json parse(const QByteArray& text) {
    return Json::parse(text.constData(), text.constData() + text.size());
}

// The id is worked into the name, username, password and notes, so "e1" gives "Mail e1" and
// "pw-e1", and a value read from the wrong key shows up in a comparison. The url and time are the
// same for every id.
Json entryJson(const std::string& id) {
    return Json{
        {"id", id},           {"name", "Mail " + id}, {"username", "user-" + id},  {"password", "pw-" + id},
        {"url", "https://x"}, {"notes", "n-" + id},   {"createdAt", 1700000000000}};
}

// Has no "entries" key, so tests that add none exercise the absent list. The time needs more than
// 32 bits, which lets vaultFields notice a narrowed value.
Json vaultJson() {
    return Json{{"id", "v1"},
                {"ownerId", "u1"},
                {"name", "Private"},
                {"icon", "vpn_key"},
                {"createdAt", 1700000000123},
                {"passwordHash", "$2b$10$abcdefghijklmnopqrstuv"},
                {"share", true}};
}

// Differs from vaultJson in every value they have in common, with an empty hash and a false flag
// to cover those cases. The two times are different too, so swapping createdAt and joinedAt would
// fail sharedVaultFields.
Json sharedVaultJson() {
    return Json{{"shareId", "s1"},
                {"id", "v2"},
                {"ownerId", "u2"},
                {"name", "Team"},
                {"icon", "work_outline"},
                {"createdAt", 1600000000000},
                {"joinedAt", 1650000000000},
                {"passwordHash", ""},
                {"share", false}};
}

// Any name other than "vault" or "shared" yields an entry. convert picks its type by the same
// rule, and the two must stay in step: a misspelt record name in a row would quietly test an
// entry.
Json recordJson(const QString& record) {
    if (record == u"vault") {
        return vaultJson();
    }
    if (record == u"shared") {
        return sharedVaultJson();
    }
    return entryJson("e1");
}

// Drops the converted object, since callers only care whether RecordError is thrown. Tests that
// look at the result call fromJson themselves.
void convert(const QString& record, const Json& json) {
    if (record == u"vault") {
        Vault::fromJson(json);
    } else if (record == u"shared") {
        SharedVault::fromJson(json);
    } else {
        VaultEntry::fromJson(json);
    }
}

// Keeps list order and repeated ids, so comparing the result checks both content and order. The
// list is dereferenced without a check, so it must not be null, even for a vault that has no
// entries.
QStringList entryIds(const VaultEntryList& entries) {
    QStringList ids;
    for (const auto& entry : *entries) {
        ids << entry->id;
    }
    return ids;
}

// Keys that must hold a JSON string. rejected_data makes four rows from each, so a new required
// text key belongs here; a shared vault uses this list plus "shareId". Times and the share flag
// have rows of their own because they fail in other ways.
const QStringList vaultTextKeys{u"id"_s, u"ownerId"_s, u"name"_s, u"icon"_s, u"passwordHash"_s};
const QStringList entryTextKeys{u"id"_s, u"name"_s, u"username"_s, u"password"_s, u"url"_s, u"notes"_s};

} // namespace

class TestRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void vaultFields() {
        Json json = vaultJson();
        json["entries"] = Json::array({entryJson("e1")});
        const auto vault = Vault::fromJson(json);
        QCOMPARE(vault->id, u"v1"_s);
        QCOMPARE(vault->ownerId, u"u1"_s);
        QCOMPARE(vault->name(), u"Private"_s);
        QCOMPARE(vault->icon, VaultIcon::VpnKey);
        QCOMPARE(vault->vaultPassword, u"$2b$10$abcdefghijklmnopqrstuv"_s);
        QCOMPARE(vault->createdAt, qint64(1700000000123));
        QCOMPARE(vault->share(), true);
        QCOMPARE(vault->entries()->size(), 1u);
        const auto& entry = vault->entries()->front();
        QCOMPARE(entry->id, u"e1"_s);
        QCOMPARE(entry->name(), u"Mail e1"_s);
        QCOMPARE(entry->username(), u"user-e1"_s);
        QCOMPARE(entry->password(), u"pw-e1"_s);
        QCOMPARE(entry->url(), u"https://x"_s);
        QCOMPARE(entry->notes(), u"n-e1"_s);
    }

    void sharedVaultFields() {
        const auto vault = SharedVault::fromJson(sharedVaultJson());
        QCOMPARE(vault->shareId, u"s1"_s);
        QCOMPARE(vault->id, u"v2"_s);
        QCOMPARE(vault->ownerId, u"u2"_s);
        QCOMPARE(vault->name(), u"Team"_s);
        QCOMPARE(vault->icon, VaultIcon::WorkOutline);
        QCOMPARE(vault->createdAt, qint64(1600000000000));
        QCOMPARE(vault->joinedAt, qint64(1650000000000));
        // An empty hash is a valid value, unlike an absent or null one, which rejected_data
        // expects to fail. QCOMPARE treats a null QString and an empty one as equal, so this does
        // not tell them apart.
        QCOMPARE(vault->vaultPassword, QString());
        QCOMPARE(vault->share(), false);
        QVERIFY(vault->entries()->empty());
    }

    void entries_data() {
        // Absence is marked by a null array, not just an empty one: entries() tests isNull().
        // QByteArray("") is not null and would go to parse, which fails on empty text.
        QTest::addColumn<QByteArray>("entries"); // empty: key absent
        QTest::addColumn<QStringList>("expectedIds");

        const auto e = [](const char* id) { return QByteArray::fromStdString(entryJson(id).dump()); };
        Json noNotes = entryJson("e2");
        noNotes.erase("notes");
        Json floatTime = entryJson("e3");
        floatTime["createdAt"] = 1.5;

        QTest::newRow("absent") << QByteArray() << QStringList();
        QTest::newRow("empty list") << QByteArray("[]") << QStringList();
        QTest::newRow("three valid") << "[" + e("e1") + "," + e("e2") + "," + e("e3") + "]"
                                     << QStringList{u"e1"_s, u"e2"_s, u"e3"_s};
        // Reading stops at the first entry that fails to convert: e1 is kept, e2 fails for want of
        // notes, and e3 is dropped although it is valid.
        QTest::newRow("second lacks notes")
            << "[" + e("e1") + "," + QByteArray::fromStdString(noNotes.dump()) + "," + e("e3") + "]"
            << QStringList{u"e1"_s};
        QTest::newRow("third has a fractional time")
            << "[" + e("e1") + "," + e("e2") + "," + QByteArray::fromStdString(floatTime.dump()) + "]"
            << QStringList{u"e1"_s, u"e2"_s};
        // With the bad entry in front nothing has been collected yet, so the valid e1 behind it is
        // lost as well.
        QTest::newRow("first fails") << "[" + QByteArray::fromStdString(noNotes.dump()) + "," + e("e1") + "]"
                                     << QStringList();
        QTest::newRow("object, not a list") << e("e1") << QStringList();
        QTest::newRow("text, not a list") << QByteArray("\"e1\"") << QStringList();
        QTest::newRow("null") << QByteArray("null") << QStringList();
        // An element that is not an object costs the whole list, even the valid e1 before it. That
        // differs from an object with a bad field, where the entries ahead of it survive.
        QTest::newRow("list holding a number") << "[" + e("e1") + ",5," + e("e3") + "]" << QStringList();
        QTest::newRow("list of lists") << "[[" + e("e1") + "]]" << QStringList();
    }

    // Entry problems shorten the list, they never fail the vault, owned or shared.
    void entries() {
        QFETCH(QByteArray, entries);
        QFETCH(QStringList, expectedIds);

        Json vault = vaultJson();
        Json shared = sharedVaultJson();
        // Without this check the absent row would hand empty text to parse and stop there, instead
        // of converting records that lack the key.
        if (!entries.isNull()) {
            vault["entries"] = parse(entries);
            shared["entries"] = parse(entries);
        }
        QCOMPARE(entryIds(Vault::fromJson(vault)->entries()), expectedIds);
        QCOMPARE(entryIds(SharedVault::fromJson(shared)->entries()), expectedIds);
    }

    // Each row spoils one key of an otherwise valid record, so the error can only come from that
    // key. Values are written as JSON text: 5 is a number, while a string needs its own escaped
    // quotes.
    void rejected_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("value"); // empty: key removed

        const QList<std::pair<QString, QStringList>> textKeys{
            {u"vault"_s, vaultTextKeys},
            {u"shared"_s, vaultTextKeys + QStringList{u"shareId"_s}},
            {u"entry"_s, entryTextKeys},
        };
        for (const auto& [record, keys] : textKeys) {
            for (const QString& key : keys) {
                // Goes into the row's name, giving for example "entry notes null". The record has
                // to be part of it because keys such as "id" occur in all three kinds.
                const QByteArray prefix = (record + u' ' + key).toUtf8();
                QTest::addRow("%s missing", prefix.constData()) << record << key << QByteArray();
                QTest::addRow("%s integer", prefix.constData()) << record << key << QByteArray("5");
                QTest::addRow("%s null", prefix.constData()) << record << key << QByteArray("null");
                QTest::addRow("%s list", prefix.constData()) << record << key << QByteArray("[\"a\"]");
            }
        }

        QList<std::pair<QString, QString>> timeKeys{
            {u"vault"_s, u"createdAt"_s},
            {u"shared"_s, u"createdAt"_s},
            {u"shared"_s, u"joinedAt"_s},
            {u"entry"_s, u"createdAt"_s},
        };
        for (const auto& [record, key] : timeKeys) {
            const QByteArray prefix = (record + u' ' + key).toUtf8();
            QTest::addRow("%s missing", prefix.constData()) << record << key << QByteArray();
            QTest::addRow("%s digits as text", prefix.constData())
                << record << key << QByteArray("\"1700000000000\"");
            QTest::addRow("%s fraction", prefix.constData()) << record << key << QByteArray("1.5");
            // The JSON type decides, not the value: 2.0 is refused although it equals a whole
            // number, just as 1.5 is.
            QTest::addRow("%s whole float", prefix.constData()) << record << key << QByteArray("2.0");
            QTest::addRow("%s boolean", prefix.constData()) << record << key << QByteArray("true");
            // One millisecond beyond the limit. 8640000000000000 ms is 100,000,000 days of
            // 86,400,000 ms, counted either way from 1970; accepted_data holds the limits
            // themselves, so the pair fixes the range as inclusive.
            QTest::addRow("%s past the date range", prefix.constData())
                << record << key << QByteArray("8640000000000001");
            QTest::addRow("%s before the date range", prefix.constData())
                << record << key << QByteArray("-8640000000000001");
            // This is 2^64 - 1, which the parser holds as an unsigned number. Cast to a signed
            // 64-bit integer it becomes -1, a time within the range, so the size has to be checked
            // before the conversion.
            QTest::addRow("%s beyond 64 signed bits", prefix.constData())
                << record << key << QByteArray("18446744073709551615");
        }

        for (const QString& record : {u"vault"_s, u"shared"_s}) {
            const QByteArray prefix = (record + u" share"_s).toUtf8();
            QTest::addRow("%s missing", prefix.constData()) << record << u"share"_s << QByteArray();
            QTest::addRow("%s as text", prefix.constData()) << record << u"share"_s << QByteArray("\"true\"");
            // Numbers are not taken as flags: only a JSON true or false will do.
            QTest::addRow("%s as number", prefix.constData()) << record << u"share"_s << QByteArray("1");
            QTest::addRow("%s null", prefix.constData()) << record << u"share"_s << QByteArray("null");
        }
    }

    void rejected() {
        QFETCH(QString, record);
        QFETCH(QString, key);
        QFETCH(QByteArray, value);

        Json json = recordJson(record);
        // A null value asks for the key to be removed. JSON null is a different case: it arrives
        // as the four-letter text "null" and is stored under the key.
        if (value.isNull()) {
            json.erase(key.toStdString());
        } else {
            json[key.toStdString()] = parse(value);
        }
        try {
            convert(record, json);
            // QFAIL records the failure and returns from the slot, so control does not go on to
            // the handler. An exception of another type is not caught here and fails the test too.
            QFAIL("conversion succeeded");
        } catch (const RecordError& error) {
            const QString message = QString::fromUtf8(error.what());
            // The quotes are part of the search so that one key cannot pass for another: a message
            // about "username" contains the letters name, but not "name" with a quote on both
            // sides.
            QVERIFY2(message.contains(u'"' + key + u'"'), qPrintable(message));
        }
    }

    // Values at the edge of what conversion must let through. The rows only require that nothing
    // is thrown; what becomes of the value is checked elsewhere, as in timesKept and iconFromName.
    void accepted_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("value");

        QTest::newRow("createdAt zero") << u"vault"_s << u"createdAt"_s << QByteArray("0");
        // Minus one day in milliseconds: negative times are ordinary values, not error marks.
        QTest::newRow("createdAt before 1970") << u"vault"_s << u"createdAt"_s << QByteArray("-86400000");
        QTest::newRow("createdAt at the range end")
            << u"vault"_s << u"createdAt"_s << QByteArray("8640000000000000");
        QTest::newRow("joinedAt at the range start")
            << u"shared"_s << u"joinedAt"_s << QByteArray("-8640000000000000");
        QTest::newRow("entry createdAt zero") << u"entry"_s << u"createdAt"_s << QByteArray("0");
        // The icon must be text, but it need not be a known name. A name this program does not
        // know must not make the vault unreadable.
        QTest::newRow("unknown icon name") << u"vault"_s << u"icon"_s << QByteArray("\"rocket\"");
        QTest::newRow("empty texts") << u"entry"_s << u"notes"_s << QByteArray("\"\"");
        QTest::newRow("extra key") << u"shared"_s << u"somethingNew"_s << QByteArray("{}");
    }

    void accepted() {
        QFETCH(QString, record);
        QFETCH(QString, key);
        QFETCH(QByteArray, value);

        Json json = recordJson(record);
        // Replaces an existing key or adds a new one, which is how the extra key row gets its
        // additional member.
        json[key.toStdString()] = parse(value);
        try {
            convert(record, json);
        } catch (const RecordError& error) {
            QFAIL(error.what());
        }
    }

    // accepted would still pass if a time were clamped or cut to 32 bits, so this compares the
    // stored numbers.
    void timesKept() {
        Json json = sharedVaultJson();
        json["createdAt"] = -86400000;
        json["joinedAt"] = 8640000000000000;
        const auto vault = SharedVault::fromJson(json);
        QCOMPARE(vault->createdAt, qint64(-86400000));
        QCOMPARE(vault->joinedAt, qint64(8640000000000000));
    }

    // Keys are checked in wire order, so the error names the first bad one.
    void firstFailingKeyNamed_data() {
        QTest::addColumn<QString>("record");
        // The expected key stands last in each list, so an error that simply followed the order of
        // removal would name the wrong one.
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("named");

        QTest::newRow("shared: shareId before id")
            << u"shared"_s << QStringList{u"id"_s, u"shareId"_s} << u"shareId"_s;
        QTest::newRow("shared: joinedAt before passwordHash")
            << u"shared"_s << QStringList{u"share"_s, u"passwordHash"_s, u"joinedAt"_s} << u"joinedAt"_s;
        QTest::newRow("vault: createdAt before passwordHash")
            << u"vault"_s << QStringList{u"share"_s, u"passwordHash"_s, u"createdAt"_s} << u"createdAt"_s;
        QTest::newRow("vault: name before icon")
            << u"vault"_s << QStringList{u"icon"_s, u"name"_s} << u"name"_s;
        QTest::newRow("entry: notes before createdAt")
            << u"entry"_s << QStringList{u"createdAt"_s, u"notes"_s} << u"notes"_s;
    }

    void firstFailingKeyNamed() {
        QFETCH(QString, record);
        QFETCH(QStringList, removed);
        QFETCH(QString, named);

        Json json = recordJson(record);
        for (const QString& key : removed) {
            json.erase(key.toStdString());
        }
        try {
            convert(record, json);
            QFAIL("conversion succeeded");
        } catch (const RecordError& error) {
            const QString message = QString::fromUtf8(error.what());
            for (const QString& key : removed) {
                // Works in both directions: the expected key must appear and the other removed
                // keys must not. With share, passwordHash and joinedAt gone, the message may quote
                // only "joinedAt"; a message listing every absent key would fail.
                QCOMPARE(message.contains(u'"' + key + u'"'), key == named);
            }
        }
    }

    // Record values can be secrets; errors must not carry them.
    void errorOmitsValue() {
        Json json = vaultJson();
        // The secret sits inside a list, so the key is present but has the wrong type. An error
        // that printed the offending value would then carry the text searched for below.
        json["passwordHash"] = Json::array({"$2b$10$secretsecretsecret"});
        try {
            Vault::fromJson(json);
            QFAIL("conversion succeeded");
        } catch (const RecordError& error) {
            QVERIFY(!QString::fromUtf8(error.what()).contains(u"secret"));
        }
    }

    void notAnObject_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("list") << QByteArray("[]");
        QTest::newRow("text") << QByteArray("\"vault\"");
        QTest::newRow("null") << QByteArray("null");
    }

    void notAnObject() {
        QFETCH(QByteArray, json);
        for (const QString& record : {u"vault"_s, u"shared"_s, u"entry"_s}) {
            // The failure must surface as RecordError; a type error from the JSON library, thrown
            // by looking up a key in a list or a string, would fail here.
            QVERIFY_THROWS_EXCEPTION(RecordError, convert(record, parse(json)));
        }
    }

    // Lookup ignores case but otherwise needs the whole name: a leading space or a mere prefix
    // finds nothing. Whatever is not found gives Help instead of an error.
    void iconFromName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<VaultIcon>("icon");

        QTest::newRow("lock_outline") << u"lock_outline"_s << VaultIcon::LockOutline;
        QTest::newRow("shopping cart") << u"shopping_cart_outlined"_s << VaultIcon::ShoppingCartOutlined;
        QTest::newRow("capitals") << u"VPN_KEY"_s << VaultIcon::VpnKey;
        QTest::newRow("mixed case") << u"Wifi_Lock"_s << VaultIcon::WifiLock;
        QTest::newRow("empty") << QString() << VaultIcon::Help;
        QTest::newRow("unknown") << u"rocket"_s << VaultIcon::Help;
        // Ends up at Help through the fallback, like any unknown text. The reverse direction
        // agrees: iconToName gives an empty string for Help.
        QTest::newRow("help is not a wire name") << u"help"_s << VaultIcon::Help;
        QTest::newRow("not trimmed") << u" vpn_key"_s << VaultIcon::Help;
        QTest::newRow("prefix only") << u"lock"_s << VaultIcon::Help;
    }

    void iconFromName() {
        QFETCH(QString, name);
        QFETCH(VaultIcon, icon);
        QCOMPARE(Storage::iconFromName(name), icon);
    }

    // Compares the complete list, so a changed order, an extra icon or a lost one fails. Each icon
    // must also survive the trip to its name and back, which breaks if the two mappings drift
    // apart.
    void iconSetInChooserOrder() {
        const QStringList expected{u"lock_outline"_s,
                                   u"lock_open"_s,
                                   u"lock_clock"_s,
                                   u"work_outline"_s,
                                   u"favorite_border"_s,
                                   u"school_outlined"_s,
                                   u"shopping_cart_outlined"_s,
                                   u"star_border"_s,
                                   u"wifi_lock"_s,
                                   u"vpn_key"_s};
        QStringList names;
        for (const VaultIcon icon : Storage::vaultIcons()) {
            names << Storage::iconToName(icon);
            QCOMPARE(Storage::iconFromName(Storage::iconToName(icon)), icon);
        }
        QCOMPARE(names, expected);
        QCOMPARE(Storage::iconToName(VaultIcon::Help), QString());
    }

    // set returns true and tells listeners only when the new value differs from the current one.
    // Each field is tried with an equal value first, then with a different one, and has its own
    // counter.
    void observableNotifications() {
        const auto vault = Vault::fromJson(vaultJson());
        int nameCalls = 0;
        int entriesCalls = 0;
        int shareCalls = 0;
        vault->name.addListener([&](const QString&) { ++nameCalls; });
        vault->entries.addListener([&](const VaultEntryList&) { ++entriesCalls; });
        vault->share.addListener([&](const bool&) { ++shareCalls; });

        QVERIFY(!vault->name.set(u"Private"_s));
        QCOMPARE(nameCalls, 0);
        QVERIFY(vault->name.set(u"Renamed"_s));
        QCOMPARE(nameCalls, 1);

        QVERIFY(!vault->share.set(true));
        QCOMPARE(shareCalls, 0);
        QVERIFY(vault->share.set(false));
        QCOMPARE(shareCalls, 1);

        // Holds on to the current list for two purposes: setting it again must count as no change,
        // and its content is checked once the vault has moved to another list.
        const VaultEntryList before = vault->entries();
        QVERIFY(!vault->entries.set(before));
        QCOMPARE(entriesCalls, 0);

        // Entries are changed by copying the list, editing the copy and setting that as a new
        // list. Adding to the current list in place would also alter it for whoever still holds
        // it, and would not go through set.
        auto copy = *before;
        copy.push_back(VaultEntry::fromJson(entryJson("e9")));
        QVERIFY(vault->entries.set(makeEntryList(std::move(copy))));
        QCOMPARE(entriesCalls, 1);
        QCOMPARE(entryIds(vault->entries()), QStringList{u"e9"_s});
        QVERIFY(before->empty()); // the old list is left as it was
    }

    // Listeners that change the listener list while a change is told: those present when the
    // change began hear it unless removed before their turn; those added meanwhile do not.
    void listenersChangingWhileTold_data() {
        // The strings give the listeners heard during each change, in order. When the second
        // removes the first, the first change still reads "123" because listener 1 had its turn
        // already; only the next one shortens to "23". An added listener 4 likewise waits for the
        // second change.
        QTest::addColumn<QString>("action"); // what the second listener does when it hears
        QTest::addColumn<QString>("firstChange");
        QTest::addColumn<QString>("secondChange");

        QTest::newRow("removes itself") << u"remove-self"_s << u"123"_s << u"13"_s;
        QTest::newRow("removes the one after it") << u"remove-next"_s << u"12"_s << u"12"_s;
        QTest::newRow("removes the one before it") << u"remove-previous"_s << u"123"_s << u"23"_s;
        QTest::newRow("adds one") << u"add"_s << u"123"_s << u"1234"_s;
        QTest::newRow("does nothing") << u"none"_s << u"123"_s << u"123"_s;
    }

    void listenersChangingWhileTold() {
        QFETCH(QString, action);
        QFETCH(QString, firstChange);
        QFETCH(QString, secondChange);

        Observable<int> value(0);
        QString heard;
        using Id = Observable<int>::ListenerId;
        // Declared ahead of the lambdas because the second one needs all three ids, including its
        // own. They are captured by reference and read only when a change is told, by which time
        // each addListener call has returned and filled its id.
        Id first = 0, second = 0, third = 0;
        // Limits the action to the first change, so the second shows only its lasting effect and
        // "add" does not add a further listener every time.
        bool acted = false;
        first = value.addListener([&](const int&) { heard += u'1'; });
        second = value.addListener([&](const int&) {
            heard += u'2';
            if (acted) {
                return;
            }
            acted = true;
            if (action == u"remove-self") {
                value.removeListener(second);
            } else if (action == u"remove-next") {
                value.removeListener(third);
            } else if (action == u"remove-previous") {
                value.removeListener(first);
            } else if (action == u"add") {
                // The inner capture refers to the test's own string, not to anything inside the
                // outer lambda, so it still holds once that call has returned and the second
                // change is told.
                value.addListener([&](const int&) { heard += u'4'; });
            }
        });
        third = value.addListener([&](const int&) { heard += u'3'; });

        QVERIFY(value.set(1));
        QCOMPARE(heard, firstChange);
        // Emptied so that secondChange describes the second change alone.
        heard.clear();
        QVERIFY(value.set(2));
        QCOMPARE(heard, secondChange);
    }

    // Listeners are told in the order they were added, also after earlier ones went away.
    void listenersKeepTheirOrder_data() {
        // Steps are separated by single spaces and each is a sign and one letter. That one letter
        // per listener also lets the length of the heard text serve as the expected listener
        // count.
        QTest::addColumn<QString>("steps"); // +x adds listener x, -x removes it
        QTest::addColumn<QString>("heard");
        QTest::newRow("added in order") << u"+a +b +c"_s << u"abc"_s;
        QTest::newRow("first removed, one added") << u"+a +b -a +c"_s << u"bc"_s;
        QTest::newRow("all removed, two added") << u"+a +b -a -b +c +d"_s << u"cd"_s;
        QTest::newRow("the only one removed, one added") << u"+a -a +b"_s << u"b"_s;
        QTest::newRow("a later one removed") << u"+a +b +c -b"_s << u"ac"_s;
        QTest::newRow("removed twice") << u"+a -a -a +b"_s << u"b"_s;
        QTest::newRow("none") << u"+a -a"_s << QString();
    }

    void listenersKeepTheirOrder() {
        QFETCH(QString, steps);
        QFETCH(QString, heard);
        Observable<int> value(0);
        QString told;
        // Ids stay here after a listener is removed. In "+a -a -a +b" the second removal therefore
        // passes an id that is no longer in use, which must be ignored without harm to the count
        // or to b.
        QHash<QChar, Observable<int>::ListenerId> ids;
        for (const QString& step : steps.split(u' ')) {
            const QChar name = step.at(1);
            if (step.at(0) == u'+') {
                // The letter is captured by value because it is a new variable in each pass of the
                // loop and is gone by the time the listener runs.
                ids.insert(name, value.addListener([&told, name](const int&) { told += name; }));
            } else {
                value.removeListener(ids.value(name));
            }
        }
        QCOMPARE(value.listenerCount(), static_cast<std::size_t>(heard.size()));
        QVERIFY(value.set(1));
        QCOMPARE(told, heard);
        value.clearListeners();
        QCOMPARE(value.listenerCount(), std::size_t(0));
        told.clear();
        // With the listeners cleared, set still reports the change; there is just nobody left to
        // tell.
        QVERIFY(value.set(2));
        QVERIFY(told.isEmpty());
    }

    // A listener that sets the value again: the newer value is told to every listener, and the
    // older change goes on with the ones it had not reached, which see the newer value.
    void listenerSettingTheValueAgain() {
        Observable<int> value(0);
        QList<int> heard;
        value.addListener([&](const int& v) {
            // The tens digit stands for the listener and the units digit for the value it saw: 12
            // is the first listener seeing 2.
            heard.append(10 + v);
            if (v == 1) {
                value.set(2);
            }
        });
        value.addListener([&](const int& v) { heard.append(20 + v); });
        QVERIFY(value.set(1));
        // The first listener sees 1 (11) and sets 2 from inside its call. That inner change runs
        // to its end first (12, 22), then the outer one resumes with the second listener, which
        // sees the current 2 (22) and not the outdated 1 (21). The extra parentheses keep the
        // commas in the braces from splitting the macro's arguments.
        QCOMPARE(heard, (QList<int>{11, 12, 22, 22}));
    }
};

// Makes a main function with a core application only, so the tests run without a display. The moc
// output is included after the class because a Q_OBJECT class defined in a source file needs its
// generated code compiled in the same file.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
