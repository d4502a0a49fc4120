#include "app_constants.h"
#include "key_value_store.h"
#include "language_controller.h"
#include "messages.h"
#include "translations.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessaly;
using namespace Qt::StringLiterals;

namespace {

const QString fixtureAssets = QStringLiteral(TESSALY_SOURCE_DIR "/tests/core/data/translations");

const AppLocale english{u"EN"_s, u"en"_s};
const AppLocale german{u"DE"_s, u"de"_s};

// Every key the application looks up.
const QStringList applicationKeys{
    u"button_text_add"_s,
    u"button_text_cancel"_s,
    u"button_text_close"_s,
    u"button_text_create"_s,
    u"button_text_delete_account"_s,
    u"button_text_delete_vault"_s,
    u"button_text_delete_vault_entry"_s,
    u"button_text_enter"_s,
    u"button_text_join"_s,
    u"button_text_login"_s,
    u"button_text_login_now"_s,
    u"button_text_logout"_s,
    u"button_text_register"_s,
    u"button_text_register_now"_s,
    u"button_text_save"_s,
    u"button_text_settings"_s,
    u"button_text_vault_add_entry"_s,
    u"checkbox_text_keepLoggedIn"_s,
    u"info_text_code_expired"_s,
    u"info_text_code_expires_in"_s,
    u"info_text_join_vault_password_required"_s,
    u"info_text_settings_account_deletion_warning"_s,
    u"info_text_settings_registered_since"_s,
    u"info_text_update_available"_s,
    u"info_text_vault_share_settings_vault_share_password"_s,
    u"input_placeholder_email"_s,
    u"input_placeholder_password"_s,
    u"input_placeholder_password_repeat"_s,
    u"input_placeholder_settings_email"_s,
    u"input_placeholder_shared_vault_uuid"_s,
    u"input_placeholder_vault_add_entry_name"_s,
    u"input_placeholder_vault_add_entry_notes"_s,
    u"input_placeholder_vault_add_entry_password"_s,
    u"input_placeholder_vault_add_entry_url"_s,
    u"input_placeholder_vault_add_entry_username"_s,
    u"input_placeholder_vault_createdAt"_s,
    u"input_placeholder_vault_join_code"_s,
    u"input_placeholder_vault_joinedAt"_s,
    u"input_placeholder_vault_name"_s,
    u"input_placeholder_vault_password"_s,
    u"input_placeholder_vault_share_settings_vault_share_code"_s,
    u"input_placeholder_vault_share_settings_vault_share_password"_s,
    u"input_placeholder_vault_single_use_password"_s,
    u"input_placeholder_vault_uuid"_s,
    u"input_search_vault_entry"_s,
    u"input_search_vaults"_s,
    u"switch_text_settings_app_theme_dark_mode"_s,
    u"switch_text_share_vault"_s,
    u"text_choose_symbol"_s,
    u"text_create_vault"_s,
    u"text_error_access_vault_incorrect_password"_s,
    u"text_error_vault_join_code_empty"_s,
    u"text_join_vault"_s,
    u"text_title_access_vault_password"_s,
    u"text_title_create_new_vault"_s,
    u"text_title_edit_vault"_s,
    u"text_title_join_vault"_s,
    u"text_title_settings"_s,
    u"text_title_settings_account_details"_s,
    u"text_title_settings_app_theme"_s,
    u"text_title_settings_change_language"_s,
    u"text_title_share_vault_settings"_s,
    u"text_title_share_vault_settings_share_with_others"_s,
    u"text_title_shared_vault_info"_s,
    u"text_title_vault_add_entry"_s,
    u"text_title_vault_edit_entry"_s,
    u"text_title_vault_info"_s,
    u"text_title_vaults_shared_with_you"_s,
    u"text_title_your_vaults"_s,
    u"tooltip_back"_s,
    u"tooltip_change_language"_s,
    u"updater_downloadText"_s,
    u"updater_newVersionAvailableText"_s,
    u"updater_newVersionLongText"_s,
    u"updater_restartText"_s,
    u"updater_restartWarningText"_s,
    u"updater_skipThisVersionText"_s,
    u"updater_updateAvailableText"_s,
    u"updater_warningCancelText"_s,
    u"updater_warningConfirmText"_s,
    u"updater_warningTitleText"_s,
};

std::shared_ptr<const Messages> fixtureMessages() {
    QString error;
    auto tables = loadTranslations(fixtureAssets, &error);
    if (!tables) {
        qFatal("fixture translations did not load: %s", qPrintable(error));
    }
    return std::make_shared<const Messages>(std::move(*tables));
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { AppConstants::reset(); }
    void cleanup() { AppConstants::reset(); }

    void localeText_data() {
        QTest::addColumn<QString>("languageCode");
        QTest::addColumn<QString>("countryCode");
        QTest::addColumn<QString>("text");

        QTest::newRow("english") << u"EN"_s << u"en"_s << u"EN_en"_s;
        QTest::newRow("german") << u"DE"_s << u"de"_s << u"DE_de"_s;
        QTest::newRow("no country code") << u"EN"_s << QString() << u"EN"_s;
        QTest::newRow("case kept") << u"fr"_s << u"FR"_s << u"fr_FR"_s;
    }

    void localeText() {
        QFETCH(QString, languageCode);
        QFETCH(QString, countryCode);
        QFETCH(QString, text);
        QCOMPARE((AppLocale{languageCode, countryCode}.toText()), text);
    }

    void selectableLanguages() {
        const auto& languages = AppConstants::languages();
        QCOMPARE(languages.size(), 2);
        QCOMPARE(languages[0].languageName, u"English"_s);
        QCOMPARE(languages[0].toLocale(), english);
        QCOMPARE(languages[1].languageName, u"Deutsch"_s);
        QCOMPARE(languages[1].toLocale(), german);
        QCOMPARE(AppConstants::selectedLocale.toText(), u"EN"_s);
    }

    void loadsOneTablePerLanguage() {
        QString error;
        const auto tables = loadTranslations(fixtureAssets, &error);
        QVERIFY2(tables, qPrintable(error));
        QCOMPARE(tables->size(), 2);
        QCOMPARE(tables->value(u"EN_en"_s).value(u"greeting"_s), u"Hello"_s);
        QCOMPARE(tables->value(u"EN_en"_s).value(u"umlaut"_s), u"Größe"_s);
        QCOMPARE(tables->value(u"DE_de"_s).value(u"greeting"_s), u"Hallo"_s);
    }

    void memberTextForm_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");

        QTest::newRow("integer") << u"count"_s << u"42"_s;
        QTest::newRow("negative integer") << u"negative"_s << u"-3"_s;
        QTest::newRow("fraction") << u"ratio"_s << u"1.5"_s;
        QTest::newRow("whole float") << u"whole_float"_s << u"2.0"_s;
        QTest::newRow("true") << u"flag"_s << u"true"_s;
        QTest::newRow("false") << u"off"_s << u"false"_s;
        QTest::newRow("list") << u"list"_s << u"[1,\"a\"]"_s;
        QTest::newRow("object") << u"object"_s << u"{\"a\":1}"_s;
    }

    void memberTextForm() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(fixtureMessages()->lookup(key, english), text);
    }

    // A null member is left out, so the key falls back instead of showing "null".
    void nullMemberLeftOut() {
        const auto messages = fixtureMessages();
        QVERIFY(!messages->keys().value(u"EN_en"_s).contains(u"nothing"_s));
        QVERIFY(!messages->keys().value(u"DE_de"_s).contains(u"null_in_german"_s));
        QCOMPARE(messages->lookup(u"null_in_german"_s, german), u"English for null"_s);
    }

    void loadErrors_data() {
        QTest::addColumn<QByteArray>("en"); // null: file absent
        QTest::addColumn<QByteArray>("de");
        QTest::addColumn<QString>("failingFile");

        const QByteArray object("{\"greeting\": \"Hi\"}");
        QTest::newRow("german file missing") << object << QByteArray() << u"de.json"_s;
        QTest::newRow("english file missing") << QByteArray() << object << u"en.json"_s;
        QTest::newRow("english top level is a list")
            << QByteArray("[\"greeting\"]") << object << u"en.json"_s;
        QTest::newRow("german top level is a text") << object << QByteArray("\"Hallo\"") << u"de.json"_s;
        QTest::newRow("german not JSON") << object << QByteArray("{\"greeting\": ") << u"de.json"_s;
        QTest::newRow("english empty") << QByteArray("") << object << u"en.json"_s;
    }

    void loadErrors() {
        QFETCH(QByteArray, en);
        QFETCH(QByteArray, de);
        QFETCH(QString, failingFile);

        QTemporaryDir assets;
        QVERIFY(assets.isValid());
        QVERIFY(QDir(assets.path()).mkpath(u"languages"_s));
        if (!en.isNull()) {
            QVERIFY(writeFile(assets.filePath(u"languages/en.json"_s), en));
        }
        if (!de.isNull()) {
            QVERIFY(writeFile(assets.filePath(u"languages/de.json"_s), de));
        }
        QString error;
        QVERIFY(!loadTranslations(assets.path(), &error));
        QVERIFY2(error.contains(failingFile), qPrintable(error));
    }

    void lookup_data() {
        QTest::addColumn<bool>("hasLocale");
        QTest::addColumn<QString>("languageCode");
        QTest::addColumn<QString>("countryCode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");

        QTest::newRow("english table") << true << u"EN"_s << u"en"_s << u"greeting"_s << u"Hello"_s;
        QTest::newRow("german table") << true << u"DE"_s << u"de"_s << u"greeting"_s << u"Hallo"_s;
        QTest::newRow("german only key while english")
            << true << u"EN"_s << u"en"_s << u"only_german"_s << u"only_german"_s;
        QTest::newRow("same language, other country")
            << true << u"DE"_s << u"at"_s << u"greeting"_s << u"Hallo"_s;
        QTest::newRow("same language, no country")
            << true << u"DE"_s << QString() << u"greeting"_s << u"Hallo"_s;
        QTest::newRow("missing in german, english text")
            << true << u"DE"_s << u"de"_s << u"only_english"_s << u"English only"_s;
        QTest::newRow("empty german text is a text")
            << true << u"DE"_s << u"de"_s << u"empty_in_german"_s << QString();
        QTest::newRow("missing everywhere")
            << true << u"DE"_s << u"de"_s << u"no_such_key"_s << u"no_such_key"_s;
        QTest::newRow("unknown language") << true << u"FR"_s << u"fr"_s << u"greeting"_s << u"Hello"_s;
        QTest::newRow("table names are case sensitive")
            << true << u"de"_s << u"de"_s << u"greeting"_s << u"Hello"_s;
        QTest::newRow("no locale yet") << false << QString() << QString() << u"greeting"_s << u"greeting"_s;
    }

    void lookup() {
        QFETCH(bool, hasLocale);
        QFETCH(QString, languageCode);
        QFETCH(QString, countryCode);
        QFETCH(QString, key);
        QFETCH(QString, text);

        const std::optional<AppLocale> locale =
            hasLocale ? std::optional<AppLocale>(AppLocale{languageCode, countryCode}) : std::nullopt;
        QCOMPARE(fixtureMessages()->lookup(key, locale), text);
    }

    // The order of the steps when more tables than the shipped two exist.
    void lookupStepOrder_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");

        QTest::newRow("own table first") << u"k1"_s << u"de_at"_s;
        QTest::newRow("same language before fallback") << u"k2"_s << u"de_ch"_s;
        QTest::newRow("fallback locale before bare language") << u"k3"_s << u"en_en"_s;
        QTest::newRow("bare fallback language") << u"k4"_s << u"en"_s;
        QTest::newRow("other languages are not searched") << u"k5"_s << u"k5"_s;
    }

    void lookupStepOrder() {
        QFETCH(QString, key);
        QFETCH(QString, text);

        const TranslationTables tables{
            {u"DE_at"_s, {{u"k1"_s, u"de_at"_s}}},
            {u"DE_ch"_s, {{u"k1"_s, u"de_ch"_s}, {u"k2"_s, u"de_ch"_s}}},
            {u"EN_en"_s, {{u"k1"_s, u"en_en"_s}, {u"k2"_s, u"en_en"_s}, {u"k3"_s, u"en_en"_s}}},
            {u"EN"_s, {{u"k2"_s, u"en"_s}, {u"k3"_s, u"en"_s}, {u"k4"_s, u"en"_s}}},
            {u"FR_fr"_s, {{u"k5"_s, u"fr"_s}}},
        };
        QCOMPARE(Messages(tables).lookup(key, AppLocale{u"DE"_s, u"at"_s}), text);
    }

    void freshStoreIsEnglish() {
        QTemporaryDir dir;
        KeyValueStore store(dir.path());
        store.open();
        LocalizationController controller(store, fixtureMessages());

        QCOMPARE(controller.locale(), english);
        QCOMPARE(controller.localeText(), u"EN_en"_s);
        QCOMPARE(AppConstants::selectedLocale.toText(), u"EN_en"_s);
        QCOMPARE(controller.languages().size(), 2);
        QVERIFY(!controller.isLanguageEnabled(0));
        QVERIFY(controller.isLanguageEnabled(1));
        QCOMPARE(controller.selectedLanguageIndex(), 0);
        QCOMPARE(controller.text(u"greeting"_s), u"Hello"_s);

        const QVariantList entries = controller.languageEntries();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].toMap().value(u"languageName"_s).toString(), u"English"_s);
        QCOMPARE(entries[0].toMap().value(u"enabled"_s).toBool(), false);
        QCOMPARE(entries[1].toMap().value(u"countryCode"_s).toString(), u"de"_s);
        QCOMPARE(entries[1].toMap().value(u"enabled"_s).toBool(), true);
    }

    void switchingPersistsAndRestores() {
        QTemporaryDir dir;
        {
            KeyValueStore store(dir.path());
            store.open();
            QList<AppLocale> appliedToUi;
            QStringList updaterSaw;
            LocalizationController::Hooks hooks;
            hooks.applyUiLocale = [&](const AppLocale& locale) { appliedToUi << locale; };
            LocalizationController* self = nullptr;
            hooks.refreshUpdaterTexts = [&] {
                updaterSaw << AppConstants::selectedLocale.toText() << self->text(u"greeting"_s);
            };
            LocalizationController controller(store, fixtureMessages(), hooks);
            self = &controller;
            QSignalSpy changed(&controller, &LocalizationController::changed);

            controller.setLanguage(german);

            QCOMPARE(appliedToUi, QList<AppLocale>{german});
            QCOMPARE(updaterSaw, (QStringList{u"DE_de"_s, u"Hallo"_s}));
            QCOMPARE(changed.count(), 1);
            QCOMPARE(controller.localeText(), u"DE_de"_s);
            QCOMPARE(AppConstants::selectedLocale.toText(), u"DE_de"_s);
            QCOMPARE(controller.text(u"greeting"_s), u"Hallo"_s);
            QVERIFY(controller.isLanguageEnabled(0));
            QVERIFY(!controller.isLanguageEnabled(1));
            QVERIFY(store.waitForSaved());
        }

        AppConstants::reset();
        KeyValueStore reopened(dir.path());
        reopened.open();
        QCOMPARE(reopened.readString(u"language_code"_s), std::optional<QString>(u"DE"_s));
        QCOMPARE(reopened.readString(u"country_code"_s), std::optional<QString>(u"de"_s));

        LocalizationController next(reopened, fixtureMessages());
        QCOMPARE(next.locale(), german);
        QCOMPARE(AppConstants::selectedLocale.toText(), u"DE_de"_s);
        QCOMPARE(next.text(u"greeting"_s), u"Hallo"_s);
        QCOMPARE(next.selectedLanguageIndex(), 1);
    }

    void unknownStoredCodes() {
        QTemporaryDir dir;
        KeyValueStore store(dir.path());
        store.open();
        store.write(u"language_code"_s, u"FR"_s);
        store.write(u"country_code"_s, u"fr"_s);
        LocalizationController controller(store, fixtureMessages());

        QCOMPARE(AppConstants::selectedLocale.toText(), u"FR_fr"_s);
        QCOMPARE(controller.localeText(), u"FR_fr"_s);
        QVERIFY(controller.isLanguageEnabled(0));
        QVERIFY(controller.isLanguageEnabled(1));
        QCOMPARE(controller.selectedLanguageIndex(), -1);
        QCOMPARE(controller.text(u"greeting"_s), u"Hello"_s);
        QCOMPARE(controller.text(u"no_such_key"_s), u"no_such_key"_s);
    }

    void choosers_data() {
        QTest::addColumn<bool>("byIndex");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("languageCode");
        QTest::addColumn<QString>("expected"); // empty: nothing happens

        QTest::newRow("corner chooser, german") << true << 1 << QString() << u"DE_de"_s;
        QTest::newRow("corner chooser, current language") << true << 0 << QString() << QString();
        QTest::newRow("corner chooser, out of range") << true << 2 << QString() << QString();
        QTest::newRow("corner chooser, negative") << true << -1 << QString() << QString();
        QTest::newRow("drop-down, german") << false << 0 << u"DE"_s << u"DE_de"_s;
        QTest::newRow("drop-down, current language") << false << 0 << u"EN"_s << QString();
        QTest::newRow("drop-down, unknown code") << false << 0 << u"FR"_s << QString();
    }

    void choosers() {
        QFETCH(bool, byIndex);
        QFETCH(int, index);
        QFETCH(QString, languageCode);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        KeyValueStore store(dir.path());
        store.open();
        LocalizationController controller(store, fixtureMessages());
        QSignalSpy changed(&controller, &LocalizationController::changed);

        if (byIndex) {
            controller.chooseLanguage(index);
        } else {
            controller.chooseLanguageCode(languageCode);
        }

        if (expected.isEmpty()) {
            QCOMPARE(changed.count(), 0);
            QCOMPARE(controller.localeText(), u"EN_en"_s);
            QVERIFY(!store.hasData(u"language_code"_s));
        } else {
            QCOMPARE(changed.count(), 1);
            QCOMPARE(controller.localeText(), expected);
            QCOMPARE(AppConstants::selectedLocale.toText(), expected);
        }
    }

    void shippedTablesHoldEveryKey_data() {
        QTest::addColumn<QString>("table");
        QTest::newRow("english") << u"EN_en"_s;
        QTest::newRow("german") << u"DE_de"_s;
    }

    void shippedTablesHoldEveryKey() {
        QFETCH(QString, table);

        QString error;
        const auto tables = loadTranslations(QStringLiteral(TESSALY_SOURCE_DIR "/assets"), &error);
        QVERIFY2(tables, qPrintable(error));
        const TranslationTable texts = tables->value(table);
        for (const QString& key : applicationKeys) {
            QVERIFY2(!texts.value(key).trimmed().isEmpty(), qPrintable(u"no text for "_s + key));
        }
        QVERIFY(texts.value(u"info_text_update_available"_s).contains(u"%version"_s));
        QVERIFY(texts.value(u"info_text_code_expires_in"_s).contains(u"%time"_s));
        QVERIFY(texts.value(u"info_text_settings_registered_since"_s).contains(u"{}"_s));
        QCOMPARE(texts.value(u"updater_newVersionAvailableText"_s).count(u"{}"_s), 2);
        QCOMPARE(texts.value(u"updater_newVersionLongText"_s).count(u"{}"_s), 1);
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
