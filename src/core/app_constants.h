#pragma once

#include "language_model.h"

#include <QList>
#include <QString>

namespace tessaly {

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
