#pragma once

#include "language_model.h"
#include "messages.h"

#include <functional>
#include <memory>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace tessaly {

class KeyValueStore;

// The current language of the whole application: restores the stored choice, switches and
// persists it, and looks texts up in it. One instance per run. Its locale is the one the
// user interface shows; QML re-evaluates texts by depending on `localeText`.
class LocalizationController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString localeText READ localeText NOTIFY changed)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)
    Q_PROPERTY(QString countryCode READ countryCode NOTIFY changed)
    // One map per selectable language: languageName, languageCode, countryCode, enabled.
    Q_PROPERTY(QVariantList languages READ languageEntries NOTIFY changed)
    Q_PROPERTY(int selectedLanguageIndex READ selectedLanguageIndex NOTIFY changed)

public:
    struct Hooks {
        // Makes the locale the user interface's locale, before anything else of a switch.
        std::function<void(const AppLocale&)> applyUiLocale;
        // Rebuilds the self-updater's texts in the language just chosen.
        std::function<void()> refreshUpdaterTexts;
    };

    // Starts in English, then restores the stored choice.
    explicit LocalizationController(KeyValueStore& store, std::shared_ptr<const Messages> messages = {},
                                    Hooks hooks = {}, QObject* parent = nullptr);

    void setMessages(std::shared_ptr<const Messages> messages);
    const Messages* messages() const { return m_messages.get(); }

    const AppLocale& locale() const { return m_locale; }
    const QList<LanguageModel>& languages() const { return m_languages; }

    QString localeText() const { return m_locale.toText(); }
    QString languageCode() const { return m_locale.languageCode; }
    QString countryCode() const { return m_locale.countryCode; }
    QVariantList languageEntries() const;

    // Reads the stored codes (English when absent) and makes them current. The constructor
    // runs it; the codes are used even when they name no selectable language.
    void loadCurrentLanguage();
    // Makes `locale` current everywhere and persists it.
    void setLanguage(const AppLocale& locale);
    // Persists `locale` without waiting for the disk and refreshes the updater's texts.
    void saveLanguage(const AppLocale& locale);

    // A chooser offers every language but the one already selected.
    bool isLanguageEnabled(const LanguageModel& language) const;
    Q_INVOKABLE bool isLanguageEnabled(int index) const;
    // Index of the language whose code is the selected locale's, or -1.
    int selectedLanguageIndex() const;

    // The corner chooser: switches to the first language with the entry's country code.
    Q_INVOKABLE void chooseLanguage(int index);
    // The settings drop-down: switches to the first language with this language code.
    Q_INVOKABLE void chooseLanguageCode(const QString& languageCode);

    // Text for a translation key in the current language; the key itself without a table.
    Q_INVOKABLE QString text(const QString& key) const;

Q_SIGNALS:
    void changed();

private:
    KeyValueStore& m_store;
    std::shared_ptr<const Messages> m_messages;
    Hooks m_hooks;
    AppLocale m_locale;
    QList<LanguageModel> m_languages;
};

} // namespace tessaly
