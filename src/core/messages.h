#pragma once

#include "language_model.h"
#include "translations.h"

#include <optional>
#include <QString>
#include <QStringList>

namespace tessaly {

// The translation set the user interface looks keys up in.
class Messages {
public:
    Messages() = default;
    // `fallback` is the default language's locale; left out, the first selectable language's.
    explicit Messages(TranslationTables tables, std::optional<AppLocale> fallback = std::nullopt);

    const TranslationTables& keys() const { return m_tables; }
    const AppLocale& fallbackLocale() const { return m_fallback; }

    // The text for `key` in `uiLocale`: that locale's table, then any table of the same
    // language, then the fallback locale's table, then a table named by the fallback language
    // alone; the key itself when none holds it or the user interface has no locale yet.
    QString lookup(const QString& key, const std::optional<AppLocale>& uiLocale) const;

private:
    const QString* find(const QString& tableName, const QString& key) const;

    TranslationTables m_tables;
    QStringList m_tableNames; // sorted, so the same-language search does not depend on hashing
    AppLocale m_fallback;
};

} // namespace tessaly
