/*
 * Keeps the chosen language in step in three places: m_locale, in which texts are looked up,
 * AppConstants::selectedLocale, which decides what a chooser offers, and the two codes in the
 * key-value store. The constructor fills the first two from the store. A later choice runs through
 * setLanguage, which hands it to the user interface, persists it through saveLanguage and emits
 * changed() last, so that bound properties are read again.
 */
#include "language_controller.h"

#include "app_constants.h"
#include "key_value_store.h"

#include <QVariantMap>

namespace tessaly {

LocalizationController::LocalizationController(KeyValueStore& store, std::shared_ptr<const Messages> messages,
                                               Hooks hooks, QObject* parent)
    : QObject(parent), m_store(store), m_messages(std::move(messages)), m_hooks(std::move(hooks)),
      m_locale(AppConstants::languages().first().toLocale()) {
    loadCurrentLanguage();
}

void LocalizationController::setMessages(std::shared_ptr<const Messages> messages) {
    m_messages = std::move(messages);
    Q_EMIT changed();
}

// The two codes fall back separately: a stored language code without a stored country code is
// paired with the first language's country code.
void LocalizationController::loadCurrentLanguage() {
    const LanguageModel& first = AppConstants::languages().first();
    const AppLocale stored{m_store.read(storeKeys::languageCode).value_or(first.languageCode),
                           m_store.read(storeKeys::countryCode).value_or(first.countryCode)};
    m_locale = stored;
    AppConstants::selectedLocale = stored;
    m_languages = AppConstants::languages();
    Q_EMIT changed();
}

// The signal comes last, so whoever reads again on it finds m_locale, selectedLocale and the
// store's content already switched.
void LocalizationController::setLanguage(const AppLocale& locale) {
    if (m_hooks.applyUiLocale) {
        m_hooks.applyUiLocale(locale);
    }
    m_locale = locale;
    AppConstants::selectedLocale = locale;
    saveLanguage(locale);
    Q_EMIT changed();
}

// m_locale is left alone here; setLanguage sets it beforehand. Both writes and the save() run
// without a return to the event loop, so they share one rewrite of the store file.
void LocalizationController::saveLanguage(const AppLocale& locale) {
    m_store.write(storeKeys::languageCode, locale.languageCode);
    m_store.write(storeKeys::countryCode, locale.countryCode);
    // A failed write leaves the choice in force for this run only; nothing waits for it.
    m_store.save();
    AppConstants::selectedLocale = locale;
    // Runs after selectedLocale is set, so the hook can already read the new choice there.
    if (m_hooks.refreshUpdaterTexts) {
        m_hooks.refreshUpdaterTexts();
    }
}

// Only the language code counts; a different country code alone does not make an entry selectable.
bool LocalizationController::isLanguageEnabled(const LanguageModel& language) const {
    return language.languageCode != AppConstants::selectedLocale.languageCode;
}

bool LocalizationController::isLanguageEnabled(int index) const {
    return index >= 0 && index < m_languages.size() && isLanguageEnabled(m_languages.at(index));
}

int LocalizationController::selectedLanguageIndex() const {
    for (qsizetype i = 0; i < m_languages.size(); ++i) {
        if (m_languages.at(i).languageCode == AppConstants::selectedLocale.languageCode) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QVariantList LocalizationController::languageEntries() const {
    QVariantList entries;
    for (const LanguageModel& language : m_languages) {
        entries.append(QVariantMap{
            {QStringLiteral("languageName"), language.languageName},
            {QStringLiteral("languageCode"), language.languageCode},
            {QStringLiteral("countryCode"), language.countryCode},
            {QStringLiteral("enabled"), isLanguageEnabled(language)},
        });
    }
    return entries;
}

void LocalizationController::chooseLanguage(int index) {
    // This also checks the range, so at() below is not reached with a bad index.
    if (!isLanguageEnabled(index)) {
        return;
    }
    const QString countryCode = m_languages.at(index).countryCode;
    for (const LanguageModel& language : m_languages) {
        if (language.countryCode == countryCode) {
            setLanguage(language.toLocale());
            return;
        }
    }
}

void LocalizationController::chooseLanguageCode(const QString& code) {
    for (const LanguageModel& language : m_languages) {
        if (language.languageCode == code) {
            // Choosing the current language again ends here, without a store rewrite or a
            // changed() signal.
            if (isLanguageEnabled(language)) {
                setLanguage(language.toLocale());
            }
            return;
        }
    }
}

QString LocalizationController::text(const QString& key) const {
    return m_messages ? m_messages->lookup(key, m_locale) : key;
}

} // namespace tessaly
