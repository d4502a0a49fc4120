/*
 * Finds the text for a key by trying one table after another, from the user interface's locale to
 * the fallback, and stops at the first that holds it. The constructor fills the tables and their
 * sorted names; lookups only read them.
 */
#include "messages.h"

#include "app_constants.h"

namespace tessaly {

namespace {

// Both "pt_BR" and "pt" give "pt". The result is a view, so the text passed in must outlive it.
QStringView beforeFirstUnderscore(QStringView text) {
    const qsizetype cut = text.indexOf(QLatin1Char('_'));
    return cut < 0 ? text : text.left(cut);
}

} // namespace

// m_tableNames takes its keys from m_tables after the move, so the header must keep declaring
// m_tables first.
Messages::Messages(TranslationTables tables, std::optional<AppLocale> fallback)
    : m_tables(std::move(tables)), m_tableNames(m_tables.keys()),
      m_fallback(fallback ? *fallback : AppConstants::languages().first().toLocale()) {
    m_tableNames.sort();
}

// Null means missing, so an empty translation counts as found and ends the search.
const QString* Messages::find(const QString& tableName, const QString& key) const {
    const auto table = m_tables.constFind(tableName);
    if (table == m_tables.cend()) {
        return nullptr;
    }
    const auto text = table->constFind(key);
    return text == table->cend() ? nullptr : &*text;
}

QString Messages::lookup(const QString& key, const std::optional<AppLocale>& uiLocale) const {
    if (!uiLocale) {
        return key;
    }
    if (const QString* text = find(uiLocale->tableName(), key)) {
        return *text;
    }
    const QStringView language = beforeFirstUnderscore(uiLocale->languageCode);
    for (const QString& name : m_tableNames) {
        if (beforeFirstUnderscore(name) == language) {
            if (const QString* text = find(name, key)) {
                return *text;
            }
        }
    }
    if (const QString* text = find(m_fallback.tableName(), key)) {
        return *text;
    }
    if (const QString* text = find(m_fallback.languageCode, key)) {
        return *text;
    }
    return key;
}

} // namespace tessaly
