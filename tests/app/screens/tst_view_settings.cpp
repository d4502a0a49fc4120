/*
 * Runs ViewSettings against live application state: a test sets the globals in Storage,
 * Localization or UpdateState, or acts through the screen, and then checks what the screen and
 * those globals report. The two persistence tests swap the fixture from init for one over a folder
 * of their own, shut it down and start another over the same folder. The expected values lean on
 * what a freshly started fixture leaves behind: dark theme on, first language chosen. The process
 * time zone is fixed before any fixture exists, because the registration date is expected in local
 * time.
 */
#include "app_fixture.h"

#include <ctime>
#include <key_value_store.h>
#include <memory>
#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <screens/view_settings.h>
#include <shell/app_routes.h>
#include <shell/app_theme.h>
#include <shell/localization.h>
#include <shell/update_state.h>
#include <storage.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace Qt::StringLiterals;

namespace {

// Built in UTC explicitly, so the zone chosen in initTestCase cannot shift the instant; the local
// date is then the screen's work alone.
qint64 utcMs(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toMSecsSinceEpoch();
}

// The store file as it is on disk, not as the store holds it in memory.
Json storeFileContent(const KeyValueStore& store) {
    QFile file(store.storeFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return Json();
    }
    // With exceptions off, malformed text gives a discarded value instead of a throw, and a file
    // that cannot be opened gives null above. is_object() is false for both, so callers check it
    // before they index.
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

} // namespace

// Qt Test calls init and cleanup around every test function and every data row, so a theme or
// language set by one row is not carried into the next.
class TestViewSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // West of UTC: late evening here is already the next day in UTC.
        qputenv("TZ", "America/Los_Angeles");
        // Makes the C library read TZ again; a zone it had already cached would otherwise stay in
        // force.
        tzset();
    }

    void init() {
        m_fixture = std::make_unique<AppFixture>();
        QVERIFY(m_fixture->start());
    }
    void cleanup() { m_fixture.reset(); }

    // The address is copied when the screen is created, so a later change in Storage does not
    // show, unlike the theme, which the screen keeps following.
    void emailFilledOnceAtOpen() {
        Storage::userEmail = QStringLiteral("ann@example.org");
        ViewSettings settings;
        QCOMPARE(settings.email(), QStringLiteral("ann@example.org"));
        Storage::userEmail = QStringLiteral("someone.else@example.org");
        QCOMPARE(settings.email(), QStringLiteral("ann@example.org"));
    }

    void registeredSinceIsTheLocalDate_data() {
        QTest::addColumn<qint64>("createdAt");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // 23:30 on 9 March (PST, UTC-8) is 07:30 on 10 March in UTC.
        QTest::newRow("late evening, winter")
            << utcMs(2024, 3, 10, 7, 30) << u"EN"_s << u"Member since 2024-03-09"_s;
        // 23:30 on 1 July (PDT, UTC-7) is 06:30 on 2 July in UTC.
        QTest::newRow("late evening, summer")
            << utcMs(2023, 7, 2, 6, 30) << u"EN"_s << u"Member since 2023-07-01"_s;
        // 18:00 UTC is 11:00 in Los Angeles, so converting must not move this date.
        QTest::newRow("same day in both")
            << utcMs(2023, 7, 2, 18, 0) << u"EN"_s << u"Member since 2023-07-02"_s;
        // 07:59 UTC is 23:59 PST on 31 December: one minute before local midnight, and day, month
        // and year all differ from the UTC date.
        QTest::newRow("new year's eve")
            << utcMs(2024, 1, 1, 7, 59) << u"EN"_s << u"Member since 2023-12-31"_s;
        // Same instant as the first row: the sentence is translated, the date format stays.
        QTest::newRow("german") << utcMs(2024, 3, 10, 7, 30) << u"DE"_s << u"Registriert seit 2024-03-09"_s;
    }
    void registeredSinceIsTheLocalDate() {
        QFETCH(qint64, createdAt);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        Storage::userCreatedAt = createdAt;
        Localization::instance()->chooseLanguageCode(language);
        ViewSettings settings;
        QCOMPARE(settings.registeredSince(), expected);
    }

    void registeredSinceFollowsTheLanguage() {
        Storage::userCreatedAt = utcMs(2024, 3, 10, 7, 30);
        ViewSettings settings;
        QSignalSpy texts(&settings, &ViewSettings::textsChanged);
        QCOMPARE(settings.registeredSince(), QStringLiteral("Member since 2024-03-09"));
        // The argument is an index into languages(), where 1 is German; English is current here
        // without being set, as the fixture has just started.
        settings.chooseLanguage(1);
        QVERIFY(!texts.isEmpty());
        QCOMPARE(settings.registeredSince(), QStringLiteral("Registriert seit 2024-03-09"));
    }

    void darkModeSwitchIsPersistedAndRestored() {
        // The documents folder outlives both runs.
        QTemporaryDir documents;
        QVERIFY(documents.isValid());
        // The new fixture is constructed before the one from init is destroyed, so start() has to
        // come after the assignment, when the old one is gone.
        m_fixture = std::make_unique<AppFixture>(1'700'000'000'000, documents.path());
        QVERIFY(m_fixture->start());
        QVERIFY(Storage::appThemeDarkMode.value());
        {
            ViewSettings settings;
            QVERIFY(settings.darkMode());
            QSignalSpy changed(&settings, &ViewSettings::darkModeChanged);
            QSignalSpy saved(&settings, &ViewSettings::darkModeSaved);

            settings.setDarkMode(false);
            // The whole application switches at once, before the disk is involved.
            QVERIFY(!Storage::appThemeDarkMode.value());
            QVERIFY(!AppTheme::instance()->dark());
            QVERIFY(!settings.darkMode());
            // The setter changes a global value that the screen also listens to; one switch must
            // still be announced once.
            QCOMPARE(changed.count(), 1);

            // The write finishes later than the switch. The signal's argument is true although the
            // theme is now light, so it tells the outcome and not the new value.
            QVERIFY(saved.wait(5000));
            QCOMPARE(saved.first().first().toBool(), true);
            const Json onDisk = storeFileContent(Storage::store());
            QVERIFY(onDisk.is_object());
            QVERIFY(onDisk.contains("useDarkTheme"));
            QCOMPARE(onDisk["useDarkTheme"].get<bool>(), false);
        }

        // The next start over the same folder comes up light.
        m_fixture.reset();
        // Teardown puts the global back to dark, so the light theme found after the restart can
        // come from nowhere but the saved file.
        QVERIFY(Storage::appThemeDarkMode.value());
        m_fixture = std::make_unique<AppFixture>(1'700'000'000'000, documents.path());
        QVERIFY(m_fixture->start());
        QVERIFY(!Storage::appThemeDarkMode.value());
        QVERIFY(!AppTheme::instance()->dark());
        QVERIFY(!ViewSettings().darkMode());
        m_fixture.reset(); // before its folder goes
    }

    // Dark is already on after start, so this set is no change: no signal, and no key in the
    // store.
    void settingTheCurrentThemeWritesNothing() {
        ViewSettings settings;
        QSignalSpy changed(&settings, &ViewSettings::darkModeChanged);
        settings.setDarkMode(true);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!Storage::store().hasData(QStringLiteral("useDarkTheme")));
    }

    void darkModeFollowsChangesMadeElsewhere() {
        // Compared with a count taken beforehand rather than with zero, since others may be
        // listening too.
        const auto listenersBefore = Storage::appThemeDarkMode.listenerCount();
        {
            ViewSettings settings;
            QSignalSpy changed(&settings, &ViewSettings::darkModeChanged);
            Storage::appThemeDarkMode.set(false);
            QCOMPARE(changed.count(), 1);
            QVERIFY(!settings.darkMode());
        }
        // A closed screen no longer listens; a change now must not reach it.
        QCOMPARE(Storage::appThemeDarkMode.listenerCount(), listenersBefore);
        Storage::appThemeDarkMode.set(true);
    }

    void languageChoiceIsPersistedAndRestored() {
        QTemporaryDir documents;
        QVERIFY(documents.isValid());
        m_fixture = std::make_unique<AppFixture>(1'700'000'000'000, documents.path());
        QVERIFY(m_fixture->start());
        {
            ViewSettings settings;
            QVariantList entries = settings.languages();
            QCOMPARE(entries.size(), 2);
            QCOMPARE(settings.currentLanguageIndex(), 0);
            QCOMPARE(entries.at(0).toMap().value(QStringLiteral("enabled")).toBool(), false);
            QCOMPARE(entries.at(1).toMap().value(QStringLiteral("enabled")).toBool(), true);
            QCOMPARE(entries.at(1).toMap().value(QStringLiteral("languageCode")).toString(),
                     QStringLiteral("DE"));

            QSignalSpy languages(&settings, &ViewSettings::languagesChanged);
            settings.chooseLanguage(1);
            QVERIFY(!languages.isEmpty());
            QCOMPARE(Localization::instance()->languageCode(), QStringLiteral("DE"));
            QCOMPARE(settings.currentLanguageIndex(), 1);
            entries = settings.languages();
            // The list is a snapshot, so it is fetched again; the disabled entry has moved from 0
            // to 1.
            QCOMPARE(entries.at(0).toMap().value(QStringLiteral("enabled")).toBool(), true);
            QCOMPARE(entries.at(1).toMap().value(QStringLiteral("enabled")).toBool(), false);

            // The current language is offered disabled: choosing it again changes nothing.
            QSignalSpy localization(Localization::instance(), &Localization::changed);
            settings.chooseLanguage(1);
            // With two entries the valid indexes are 0 and 1; 7 and -1 must be ignored, not
            // clamped.
            settings.chooseLanguage(7);
            settings.chooseLanguage(-1);
            QCOMPARE(localization.count(), 0);
            // Nothing has waited for the language write so far; the restart below needs it on
            // disk.
            QVERIFY(Storage::store().waitForSaved());
        }

        m_fixture.reset();
        m_fixture = std::make_unique<AppFixture>(1'700'000'000'000, documents.path());
        QVERIFY(m_fixture->start());
        QCOMPARE(Localization::instance()->languageCode(), QStringLiteral("DE"));
        // A translated text shows that the German table is in use, not just that the code was
        // restored.
        QCOMPARE(Localization::instance()->text(QStringLiteral("text_title_settings")),
                 QStringLiteral("Einstellungen"));
        QCOMPARE(ViewSettings().currentLanguageIndex(), 1);
        m_fixture.reset(); // before its folder goes
    }

    void updateCard_data() {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no update") << false << false << false;
        QTest::newRow("update waiting") << true << false << true;
        QTest::newRow("update skipped") << true << true << false;
    }
    // The screen is open before the update state changes, so the card has to follow it. In the
    // skipped row the card ends hidden, yet a change must have been signalled on the way.
    void updateCard() {
        QFETCH(bool, available);
        QFETCH(bool, skipped);
        QFETCH(bool, shown);
        ViewSettings settings;
        QSignalSpy changed(&settings, &ViewSettings::showUpdateCardChanged);
        if (available) {
            UpdateState::instance()->setAvailable(QStringLiteral("9.9.9"));
        }
        if (skipped) {
            UpdateState::instance()->skip();
        }
        QCOMPARE(settings.showUpdateCard(), shown);
        QCOMPARE(changed.isEmpty(), !available);
    }

    void backAlwaysLeadsToTheVaultList() {
        // Login is placed beneath the settings, so a plain step back would land there instead of
        // on the vault list.
        RouteHelper::goTo(QStringLiteral("/auth/login"));
        RouteHelper::goTo(QStringLiteral("/settings"));
        ViewSettings settings;
        QSignalSpy replaced(RouteHelper::instance(), &RouteHelper::replaceRequested);
        settings.back();
        QCOMPARE(replaced.count(), 1);
        QCOMPARE(replaced.first().first().toUrl(), RouteHelper::find(QStringLiteral("/vaults"))->page);
        QCOMPARE(RouteHelper::currentRoute, std::optional<QString>(QStringLiteral("/vaults")));
    }

private:
    std::unique_ptr<AppFixture> m_fixture;
};

QTEST_MAIN(TestViewSettings)
#include "tst_view_settings.moc"
