/*
 * Applies live events to a vault built in memory and checks its name, its share flag, its entries
 * and who was told about the change. JSON text goes through parse and vaultWith to become a vault,
 * vaultEvents::apply changes it, and describe flattens the entries to strings for comparison. The
 * events table covers what each event does and how much of a refused one stays. The other tests
 * keep hold of lists, entries or text buffers across an apply, since two rules matter to views: a
 * field changes inside the shared entry object, while added or removed entries arrive as a new
 * list value.
 */
#include "records.h"
#include "vault_events.h"

#include <QtTest>

#include <cstring>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

// Text that is not JSON throws here, so the rows can only test data of a wrong shape, not broken
// syntax.
Json parse(const char* text) {
    return Json::parse(text);
}

// "id:name:username:password:url:notes" per entry, in list order.
QStringList describe(const Vault& vault) {
    // Values are joined without escaping, so a name with a colon in it adds a colon to the row,
    // and the expected row has to be put together the same way.
    QStringList rows;
    for (const VaultEntryPtr& e : *vault.entries.value()) {
        rows << QStringList{e->id, e->name(), e->username(), e->password(), e->url(), e->notes()}.join(u':');
    }
    return rows;
}

// Id and name are required, since at() throws without them; the other fields have defaults. An
// entry with only id a and name A is therefore described as a:A:u:p::, the form most expected rows
// rely on.
std::shared_ptr<Vault> vaultWith(const Json& entries) {
    auto vault = std::make_shared<Vault>();
    vault->id = u"v1"_s;
    vault->name.set(u"Private"_s);
    std::vector<VaultEntryPtr> list;
    // Ids are not checked for duplicates: the rows about an id held twice need both entries in the
    // list.
    for (const Json& e : entries) {
        auto entry = std::make_shared<VaultEntry>();
        entry->id = QString::fromStdString(e.at("id").get<std::string>());
        entry->name.set(QString::fromStdString(e.at("name").get<std::string>()));
        entry->username.set(QString::fromStdString(e.value("username", "u")));
        entry->password.set(QString::fromStdString(e.value("password", "p")));
        entry->url.set(QString::fromStdString(e.value("url", "")));
        entry->notes.set(QString::fromStdString(e.value("notes", "")));
        list.push_back(entry);
    }
    // The list is set once, complete, before the vault is handed out, so listeners added by a test
    // do not hear of the setup.
    vault->entries.set(makeEntryList(std::move(list)));
    return vault;
}

// The usual starting list. inPlaceChangesKeepTheList depends on its order, with b at index 1.
const char* twoEntries = R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])";

} // namespace

// Slots with a _data partner run once per row of its table; the others bring their own data.
class TestVaultEvents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void events_data();
    void events();
    void inPlaceChangesKeepTheList();
    void entryObserversHearOnlyRealChanges_data();
    void entryObserversHearOnlyRealChanges();
    void syncOfALargeVault();
    void changedTextsReuseOnlyUnsharedBuffers();
};

// wellFormed is the expected return value of apply; name, share and rows describe the vault
// afterwards. A refused event is not rolled back, so these columns also record what it had already
// changed.
void TestVaultEvents::events_data() {
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("wellFormed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("share");
    QTest::addColumn<QStringList>("rows");

    // What describe gives for twoEntries when no event has touched it, with the defaults of
    // vaultWith filled in.
    const QStringList untouched{u"a:A:u:p::"_s, u"b:B:u:p::"_s};

    QTest::newRow("name") << QByteArray(twoEntries) << u"name"_s << QByteArray(R"({"value":"Team"})") << true
                          << u"Team"_s << false << untouched;
    QTest::newRow("name without a text value")
        << QByteArray(twoEntries) << u"name"_s << QByteArray(R"({"value":7})") << false << u"Private"_s
        << false << untouched;
    // An unknown event is no failure: apply returns true and leaves the vault as it was.
    QTest::newRow("unknown event ignored")
        << QByteArray(twoEntries) << u"entry-move"_s << QByteArray(R"({"id":"a"})") << true << u"Private"_s
        << false << untouched;

    // Three fields carry the marker, yet only url and notes are emptied by it. The password keeps
    // it as ordinary text, hence %remove% in the expected row.
    const QByteArray add =
        R"({"id":"c","name":"C","username":"cu","password":"%remove%","url":"%remove%","notes":"%remove%","createdAt":1})";
    QTest::newRow("entry-add appends; the marker empties url and notes only")
        << QByteArray(twoEntries) << u"entry-add"_s << add << true << u"Private"_s << false
        << QStringList{u"a:A:u:p::"_s, u"b:B:u:p::"_s, u"c:C:cu:%remove%::"_s};
    // Adding does not look for the id first, so the list may hold it twice. Update and delete then
    // reach only the first of the two.
    QTest::newRow("entry-add of a known id adds a second row")
        << QByteArray(twoEntries) << u"entry-add"_s
        << QByteArray(
               R"({"id":"a","name":"A2","username":"u2","password":"p2","url":"x","notes":"y","createdAt":5})")
        << true << u"Private"_s << false << QStringList{u"a:A:u:p::"_s, u"b:B:u:p::"_s, u"a:A2:u2:p2:x:y"_s};
    // The new entry is read in full before it joins the list, so one bad field leaves no
    // half-filled row, unlike entry-update, which writes field by field.
    QTest::newRow("entry-add with a bad createdAt changes nothing")
        << QByteArray(twoEntries) << u"entry-add"_s
        << QByteArray(
               R"({"id":"c","name":"C","username":"u","password":"p","url":"","notes":"","createdAt":"now"})")
        << false << u"Private"_s << false << untouched;
    QTest::newRow("entry-add without notes changes nothing")
        << QByteArray(twoEntries) << u"entry-add"_s
        << QByteArray(R"({"id":"c","name":"C","username":"u","password":"p","url":"","createdAt":1})")
        << false << u"Private"_s << false << untouched;

    QTest::newRow("entry-update changes the first with the id")
        << QByteArray(R"([{"id":"a","name":"A"},{"id":"a","name":"A-second"}])") << u"entry-update"_s
        << QByteArray(R"({"id":"a","name":"N","username":"U","password":"P","url":"%remove%","notes":"n"})")
        << true << u"Private"_s << false << QStringList{u"a:N:U:P::n"_s, u"a:A-second:u:p::"_s};
    // An id that is not held is accepted and does nothing; false is kept for data that cannot be
    // read.
    QTest::newRow("entry-update of an unknown id changes nothing")
        << QByteArray(twoEntries) << u"entry-update"_s
        << QByteArray(R"({"id":"z","name":"N","username":"U","password":"P","url":"","notes":""})") << true
        << u"Private"_s << false << untouched;
    // Fields are taken in the order name, username, password, url, notes. The null password stops
    // the event, so b has its new name and username but still the old password, and x and y are
    // not reached.
    QTest::newRow("entry-update stops at a bad field, keeping the fields before it")
        << QByteArray(twoEntries) << u"entry-update"_s
        << QByteArray(R"({"id":"b","name":"N","username":"U","password":null,"url":"x","notes":"y"})")
        << false << u"Private"_s << false << QStringList{u"a:A:u:p::"_s, u"b:N:U:p::"_s};
    QTest::newRow("a name of %remove% stays as it is")
        << QByteArray(twoEntries) << u"entry-update"_s
        << QByteArray(R"({"id":"a","name":"%remove%","username":"u","password":"p","url":"","notes":""})")
        << true << u"Private"_s << false << QStringList{u"a:%remove%:u:p::"_s, u"b:B:u:p::"_s};

    // Of the two entries with id a only the first goes; the second moves up from index 2 to index
    // 1.
    QTest::newRow("entry-delete removes the first with the id")
        << QByteArray(R"([{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"a","name":"A2"}])")
        << u"entry-delete"_s << QByteArray(R"({"id":"a"})") << true << u"Private"_s << false
        << QStringList{u"b:B:u:p::"_s, u"a:A2:u:p::"_s};
    QTest::newRow("entry-delete of an unknown id changes nothing")
        << QByteArray(twoEntries) << u"entry-delete"_s << QByteArray(R"({"id":"z"})") << true << u"Private"_s
        << false << untouched;
    // A missing id is bad data and gives false, whereas the unknown id in the row above gives
    // true.
    QTest::newRow("entry-delete without an id")
        << QByteArray(twoEntries) << u"entry-delete"_s << QByteArray(R"({})") << false << u"Private"_s
        << false << untouched;

    // c is sent before b but ends up last: held entries keep their places and new ones follow
    // them. a is not mentioned and stays.
    QTest::newRow("sync updates, appends, never removes")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"Renamed","share":true,"entries":[
               {"id":"c","name":"C","username":"cu","password":"cp","url":"%remove%","notes":"cn","createdAt":3},
               {"id":"b","name":"B2","username":"bu","password":"bp","url":"bx","notes":"%remove%","createdAt":2}]})")
        << true << u"Renamed"_s << true
        << QStringList{u"a:A:u:p::"_s, u"b:B2:bu:bp:bx:"_s, u"c:C:cu:cp::cn"_s};
    // The ids kö-1 and ko-1 differ in one letter only, and the key sign takes four bytes in UTF-8
    // but two units in a QString, so the lookup must match text across both encodings. Only kö-2
    // is new and is appended.
    QTest::newRow("sync finds ids that are not ASCII, and tells apart ids equal in their ASCII letters")
        << QByteArray(R"([{"id":"kö-1","name":"A"},{"id":"ko-1","name":"B"},{"id":"k🔑","name":"K"}])") << u"sync"_s
        << QByteArray(R"({"name":"P","share":false,"entries":[
               {"id":"ko-1","name":"B2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"k🔑","name":"K2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"kö-2","name":"N","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"kö-1","name":"A2","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
        << true << u"P"_s << false
        << QStringList{u"kö-1:A2:u:p::"_s, u"ko-1:B2:u:p::"_s, u"k🔑:K2:u:p::"_s, u"kö-2:N:u:p::"_s};
    // Both objects are applied in turn to the same entry, so the second one wins and nothing is
    // appended.
    QTest::newRow("sync with an id twice that is local updates the first local entry twice")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"P","share":false,"entries":[
               {"id":"a","name":"first","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"a","name":"second","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
        << true << u"P"_s << false << QStringList{u"a:second:u:p::"_s, u"b:B:u:p::"_s};
    // The lookup must keep the first place of an id held twice; if a later entry replaced it,
    // A-second would get the new name.
    QTest::newRow("sync with a local id twice updates the first of them only")
        << QByteArray(R"([{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"a","name":"A-second"}])") << u"sync"_s
        << QByteArray(R"({"name":"P","share":false,"entries":[
               {"id":"a","name":"N","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
        << true << u"P"_s << false << QStringList{u"a:N:u:p::"_s, u"b:B:u:p::"_s, u"a:A-second:u:p::"_s};
    // The new id stands at two places in the data, and each place appends both objects: 2 times 2
    // gives the four rows N1, N2, N1, N2 after the two held ones.
    QTest::newRow("sync with a new id twice appends both objects for each of its places")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"P","share":false,"entries":[
               {"id":"n","name":"N1","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"b","name":"B2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"n","name":"N2","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
        << true << u"P"_s << false
        << QStringList{u"a:A:u:p::"_s, u"b:B2:u:p::"_s, u"n:N1:u:p::"_s, u"n:N2:u:p::"_s, u"n:N1:u:p::"_s,
                       u"n:N2:u:p::"_s};
    // Ids are looked up eight bytes at a time: ids that differ only in one word, or only in the
    // tail after the words, or only in a letter that is not ASCII past the first word, are told
    // apart; the same id held and sent is found whatever its length.
    QTest::newRow("sync finds long ids, telling apart ids that differ in one word or in the tail")
        << QByteArray(R"([{"id":"0123456789abcdef","name":"W"},{"id":"0123456789abcdeg","name":"X"},
                         {"id":"01234567","name":"E"},{"id":"0123456789abcdef-x","name":"T"},
                         {"id":"0123456789abcdef-ü","name":"U"}])")
        << u"sync"_s
        << QByteArray(R"({"name":"P","share":false,"entries":[
               {"id":"0123456789abcdef-ü","name":"U2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"0123456789abcdef-y","name":"Y","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"0123456789abcdeg","name":"X2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"01234567","name":"E2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"0123456789abcdef-u","name":"V","username":"u","password":"p","url":"","notes":"","createdAt":1}]})")
        << true << u"P"_s << false
        << QStringList{u"0123456789abcdef:W:u:p::"_s, u"0123456789abcdeg:X2:u:p::"_s, u"01234567:E2:u:p::"_s,
                       u"0123456789abcdef-x:T:u:p::"_s, u"0123456789abcdef-ü:U2:u:p::"_s,
                       u"0123456789abcdef-y:Y:u:p::"_s, u"0123456789abcdef-u:V:u:p::"_s};
    // The name is applied before share is read, and entries come last. The text "yes" is not a
    // boolean, so the event stops with the name already changed.
    QTest::newRow("sync with a bad share keeps the new name only")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"P2","share":"yes","entries":[]})")
        << false << u"P2"_s << false << untouched;
    // Held entries are updated while the data is walked, but new ones are added only after the
    // whole walk. The bad createdAt in the second object therefore leaves A2 in place and the list
    // at two entries.
    QTest::newRow("sync stops at a bad incoming entry; updates before it stay, nothing is appended")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"P","share":true,"entries":[
               {"id":"a","name":"A2","username":"u","password":"p","url":"","notes":"","createdAt":1},
               {"id":"new","name":"N","username":"u","password":"p","url":"","notes":"","createdAt":"x"}]})")
        << false << u"P"_s << true << QStringList{u"a:A2:u:p::"_s, u"b:B:u:p::"_s};
    // Name and share are already set when the missing entries are noticed, so both keep their new
    // values although the result is false.
    QTest::newRow("sync without entries")
        << QByteArray(twoEntries) << u"sync"_s << QByteArray(R"({"name":"P","share":true})") << false
        << u"P"_s << true << untouched;
    QTest::newRow("data that is not an object")
        << QByteArray(twoEntries) << u"entry-add"_s << QByteArray("[1]") << false << u"Private"_s << false
        << untouched;
}

void TestVaultEvents::events() {
    QFETCH(QByteArray, initial);
    QFETCH(QString, event);
    QFETCH(QByteArray, data);
    QFETCH(bool, wellFormed);
    QFETCH(QString, name);
    QFETCH(bool, share);
    QFETCH(QStringList, rows);

    auto vault = vaultWith(parse(initial.constData()));
    // This has to come before apply. Qt Test also fails the row if the announced warning does not
    // appear, so a refused event must be logged as well as return false.
    if (!wellFormed) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Live event .* stopped: "_s));
    }
    QCOMPARE(vaultEvents::apply(*vault, event, parse(data.constData())), wellFormed);
    QCOMPARE(vault->name(), name);
    QCOMPARE(vault->share(), share);
    QCOMPARE(describe(*vault), rows);
}

// Field changes go through the entries themselves: a row that shows an entry hears about it,
// and a list that a view holds is never changed behind its back.
void TestVaultEvents::inPlaceChangesKeepTheList() {
    auto vault = vaultWith(parse(twoEntries));
    const VaultEntryList before = vault->entries();
    // Taken before the update, so that the checks below can tell a change inside this object from
    // a replacement of it.
    const VaultEntryPtr b = before->at(1);

    QVERIFY(vaultEvents::apply(
        *vault, u"entry-update"_s,
        parse(R"({"id":"b","name":"N","username":"u","password":"p","url":"","notes":""})")));
    QCOMPARE(vault->entries(), before);
    // The entry was fetched before the event and still shows the new name, while the list value
    // stayed the same: the update wrote into the shared object.
    QCOMPARE(b->name(), u"N"_s);

    QVERIFY(vaultEvents::apply(*vault, u"entry-delete"_s, parse(R"({"id":"a"})")));
    // Deleting sets another list instead of erasing from the held one, so a view that is walking
    // the old list is not disturbed.
    QVERIFY(vault->entries() != before);
    QCOMPARE(before->size(), std::size_t(2)); // the old list value is untouched
    QCOMPARE(vault->entries()->at(0), b);     // the same entry object, not a copy
}

// There is no column for the expected result: the test derives it from whether the two texts are
// equal.
void TestVaultEvents::entryObserversHearOnlyRealChanges_data() {
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("incoming");
    QTest::newRow("same") << u"Bank"_s << u"Bank"_s;
    // An empty text for an empty one is no change either, so nobody may be told.
    QTest::newRow("both empty") << QString() << QString();
    QTest::newRow("last letter differs") << u"Bank"_s << u"Banj"_s;
    // One text is the beginning of the other. A comparison that stopped at the end of the shorter
    // one would miss the change, so the next row tries it the other way round too.
    QTest::newRow("incoming longer") << u"Bank"_s << u"Banking"_s;
    QTest::newRow("incoming shorter") << u"Banking"_s << u"Bank"_s;
    QTest::newRow("incoming empty") << u"Bank"_s << QString();
    QTest::newRow("same, not ASCII") << u"Zürich Bänk"_s << u"Zürich Bänk"_s;
    QTest::newRow("differs after a letter that is not ASCII") << u"Zürich"_s << u"Zürjch"_s;
    // Both have six letters, but the accented one takes seven bytes in UTF-8, so the lengths must
    // not be compared across encodings.
    QTest::newRow("ASCII held, accented incoming") << u"Zurich"_s << u"Zürich"_s;
    QTest::newRow("accented held, ASCII incoming") << u"Zürich"_s << u"Zurich"_s;
    // Here the byte counts agree, three each, while the held text has two units and the incoming
    // one three. Equal byte length does not mean equal text.
    QTest::newRow("accented held, ASCII incoming as long in bytes") << u"Zü"_s << u"Zuu"_s;
    // Long enough to be compared in blocks of sixteen, with the difference or the first letter
    // that is not ASCII in the first block, the second or the tail after the blocks.
    QTest::newRow("long, same") << u"https://accounts.example.org/sign-in?next=/home"_s
                                << u"https://accounts.example.org/sign-in?next=/home"_s;
    QTest::newRow("long, differs in the first block") << u"https://accounts.example.org/sign-in"_s
                                                      << u"https://acc0unts.example.org/sign-in"_s;
    QTest::newRow("long, differs at the end of the second block") << u"https://accounts.example.org/sign-in"_s
                                                                  << u"https://accounts.example.orq/sign-in"_s;
    // The text has 36 characters, so two blocks of 16 leave a tail of 4; the change is at index
    // 34.
    QTest::newRow("long, differs in the tail") << u"https://accounts.example.org/sign-in"_s
                                               << u"https://accounts.example.org/sign-on"_s;
    // 16 characters come before the Z, which puts the accented letter at index 17, in the second
    // block.
    QTest::newRow("long, same, accented in the second block") << u"Notes about the Zürich branch office"_s
                                                             << u"Notes about the Zürich branch office"_s;
    // The accent is at index 1 and the changed letter at index 32. The comparison has to carry on
    // correctly after leaving the ASCII path early.
    QTest::newRow("long, differs after an accent in the first block") << u"Bänk of the long name here and more"_s
                                                                      << u"Bänk of the long name here and mare"_s;
    QTest::newRow("same, outside the basic plane") << u"Keys 🔑"_s << u"Keys 🔑"_s;
    // Both signs begin with the same surrogate and differ only in the second one, so the whole
    // pair has to be compared.
    QTest::newRow("differs outside the basic plane") << u"Keys 🔑"_s << u"Keys 🔒"_s;
}

// Observers of an entry's field hear of a "sync" only where the text really changed, whatever
// its letters.
void TestVaultEvents::entryObserversHearOnlyRealChanges() {
    QFETCH(QString, held);
    QFETCH(QString, incoming);
    const std::string heldUtf8 = held.toStdString();
    // Username, password, url and notes take the defaults of vaultWith, which are the values the
    // sync below sends, so the name is the only field that can change.
    auto vault = vaultWith(Json::array({Json{{"id", "a"}, {"name", heldUtf8}}, Json{{"id", "b"}, {"name", "B"}}}));
    int listChanges = 0;
    int nameChanges = 0;
    // Both listeners are added after the vault is filled, so the counters see only what the sync
    // does.
    vault->entries.addListener([&](const VaultEntryList&) { ++listChanges; });
    vault->entries()->at(0)->name.addListener([&](const QString&) { ++nameChanges; });

    const Json sync{{"name", "Private"},
                    {"share", false},
                    {"entries", Json::array({Json{{"id", "a"},
                                                  {"name", incoming.toStdString()},
                                                  {"username", "u"},
                                                  {"password", "p"},
                                                  {"url", ""},
                                                  {"notes", ""},
                                                  {"createdAt", 1}}})}};
    QVERIFY(vaultEvents::apply(*vault, u"sync"_s, sync));
    // One sync tells an observer at most once, and not at all if the text is the same.
    QCOMPARE(nameChanges, held == incoming ? 0 : 1);
    QCOMPARE(vault->entries()->at(0)->name(), incoming);
    // The merged list is set as a new value, as every sync does.
    QCOMPARE(listChanges, 1);
    // The second entry is not in the sync and must survive it. The parentheses around the list
    // keep the macro from splitting it at the commas inside the braces.
    QCOMPARE(describe(*vault), (QStringList{u"a:"_s + incoming + u":u:p::"_s, u"b:B:u:p::"_s}));
}

// A large vault: every local entry updated in place, every new one appended in data order.
void TestVaultEvents::syncOfALargeVault() {
    // Nothing here measures time, but comparing each of the 20,000 incoming entries with each of
    // the 10,000 held ones would take up to 200 million comparisons and make this test noticeably
    // slow.
    constexpr int count = 10'000;
    Json local = Json::array();
    Json incoming = Json::array();
    const auto incomingEntry = [](const std::string& id) {
        return Json{{"id", id},  {"name", "m"}, {"username", "u"}, {"password", "p"},
                    {"url", ""}, {"notes", ""}, {"createdAt", 1}};
    };
    for (int i = 0; i < count; ++i) {
        const std::string id = "id-" + std::to_string(i);
        // Held entries are named n and incoming ones m, so the name alone tells whether an entry
        // was updated.
        local.push_back({{"id", id}, {"name", "n"}});
        incoming.push_back(incomingEntry(id));
        // Held and new ids alternate in the data, so the result is in the right order only if the
        // new ones are gathered and put behind all the held ones.
        incoming.push_back(incomingEntry("new-" + std::to_string(i)));
    }
    auto vault = vaultWith(local);
    QVERIFY(
        vaultEvents::apply(*vault, u"sync"_s, Json{{"name", "P"}, {"share", true}, {"entries", incoming}}));
    // 10,000 held entries, all found and updated, plus 10,000 new ones; a held id that was not
    // found would be appended and raise the count.
    QCOMPARE(vault->entries()->size(), std::size_t(2 * count));
    QCOMPARE(vault->entries()->at(0)->name(), u"m"_s);
    // Index 9,999 is the last held entry and index 10,000 the first appended one, so these lines
    // check both sides of the seam.
    QCOMPARE(vault->entries()->at(count - 1)->name(), u"m"_s);
    QCOMPARE(vault->entries()->at(count)->id, u"new-0"_s);
    QCOMPARE(vault->entries()->back()->id, QString::fromStdString("new-" + std::to_string(count - 1)));
}

// A changed text is written into the held buffer only while no copy shares it: a copy taken by a
// view keeps showing what it copied, and a shorter secret written in place leaves nothing of the
// longer one in the buffer.
void TestVaultEvents::changedTextsReuseOnlyUnsharedBuffers() {
    // The first password is the longest of the test with 21 characters, so the later ones fit into
    // its buffer.
    auto vault = vaultWith(Json::array({Json{{"id", "a"}, {"name", "A"}, {"password", "correct horse battery"}}}));
    const VaultEntryPtr entry = vault->entries()->at(0);
    // The other fields repeat what the vault already holds, so each sync changes only the
    // password.
    const auto syncWithPassword = [&](const std::string& password) {
        return Json{{"name", "Private"},
                    {"share", false},
                    {"entries", Json::array({Json{{"id", "a"},
                                                  {"name", "A"},
                                                  {"username", "u"},
                                                  {"password", password},
                                                  {"url", ""},
                                                  {"notes", ""},
                                                  {"createdAt", 1}}})}};
    };
    QStringList told;
    // A deep copy: a listener that shared the buffer would keep it from being rewritten.
    entry->password.addListener([&](const QString& value) { told << QString(value.constData(), value.size()); });

    // The address is remembered, not a copy of the text: a QString copy would share the buffer and
    // so prevent the rewriting that is tested here.
    const QChar* const buffer = entry->password().constData();
    QVERIFY(vaultEvents::apply(*vault, u"sync"_s, syncWithPassword("hunter2")));
    QCOMPARE(entry->password(), u"hunter2"_s);
    QCOMPARE(entry->password().constData(), buffer); // rewritten where it was
    // The units after the new end, where the longer text was, are zero.
    const QString& held = entry->password();
    // The new text has 7 characters and the old one had 21, so indexes 7 to 20 are read. They lie
    // past the size of the string but still inside the buffer, which the line above has shown to
    // be the same one.
    for (qsizetype i = held.size(); i < qsizetype(std::strlen("correct horse battery")); ++i) {
        QCOMPARE(held.constData()[i], QChar());
    }

    // This copy shares the buffer with the entry until the next sync, which therefore has to put
    // its text somewhere else.
    const QString viewCopy = entry->password(); // a view holding the shown text
    QVERIFY(vaultEvents::apply(*vault, u"sync"_s, syncWithPassword("Zürich")));
    QCOMPARE(viewCopy, u"hunter2"_s);
    QCOMPARE(entry->password(), u"Zürich"_s);
    // Different addresses show that the entry moved to a new buffer and left the old one to the
    // view.
    QVERIFY(entry->password().constData() != viewCopy.constData());

    // Not ASCII, written in place over an unshared buffer.
    const QChar* const second = entry->password().constData();
    // The new text has four units, since the key sign takes two, and fits where six were. The
    // units must be counted as UTF-16, not as the eight bytes [of UTF-8] that arrive.
    QVERIFY(vaultEvents::apply(*vault, u"sync"_s, syncWithPassword("Kö🔑")));
    QCOMPARE(entry->password(), u"Kö🔑"_s);
    QCOMPARE(entry->password().constData(), second);
    // Each sync told the listener once, with the complete new text, whether the buffer was
    // rewritten or replaced.
    QCOMPARE(told, (QStringList{u"hunter2"_s, u"Zürich"_s, u"Kö🔑"_s}));
}

// Q_OBJECT stands in a source file here, so the moc output has to be included after the class, as
// the next line does.
QTEST_GUILESS_MAIN(TestVaultEvents)
#include "tst_vault_events.moc"
