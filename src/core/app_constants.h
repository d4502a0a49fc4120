#pragma once

#include <QList>
#include <QString>

namespace tessaly {

// A language and country code pair, case kept as given ("EN" + "en"); QLocale would
// normalise the case and reject unknown pairs, which the stored choice may hold.
struct AppLocale {
    QString languageCode;
    QString countryCode;

    // "EN_en"; just the language code when there is no country code.
    QString toText() const;
    // Name of the translation table for this locale: language code, "_", country code.
    QString tableName() const { return languageCode + QLatin1Char('_') + countryCode; }

    friend bool operator==(const AppLocale&, const AppLocale&) = default;
};

class LanguageModel {
public:
    QString languageName;
    QString languageCode; // upper case, names the asset file when lower-cased
    QString countryCode;  // lower case

    AppLocale toLocale() const { return {languageCode, countryCode}; }
};

class AppConstants {
public:
    // English first: the default and fallback language.
    static const QList<LanguageModel>& languages();

    // Sent as X-User-Locale. Starts as "EN" without a country code until the
    // localization controller loads the stored choice.
    static inline AppLocale selectedLocale{QStringLiteral("EN"), QString()};

    static void reset() { selectedLocale = {QStringLiteral("EN"), QString()}; }
};

} // namespace tessaly
