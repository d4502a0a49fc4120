/*
 * Supplies the selectable languages and the text form of a locale: the language code alone, or
 * joined to a country code as in "en_US".
 */
#include "app_constants.h"

namespace tessaly {

QString AppLocale::toText() const {
    if (countryCode.isEmpty()) {
        return languageCode;
    }
    return languageCode + QLatin1Char('_') + countryCode;
}

const QList<LanguageModel>& AppConstants::languages() {
    static const QList<LanguageModel> list{
        {QStringLiteral("English"), QStringLiteral("EN"), QStringLiteral("en")},
        {QStringLiteral("Deutsch"), QStringLiteral("DE"), QStringLiteral("de")},
    };
    return list;
}

} // namespace tessaly
