#pragma once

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

// One selectable language.
class LanguageModel {
public:
    QString languageName; // shown in the language menus, in its own language
    QString languageCode; // upper case, names the asset file when lower-cased
    QString countryCode;  // lower case

    AppLocale toLocale() const { return {languageCode, countryCode}; }
};

} // namespace tessaly
