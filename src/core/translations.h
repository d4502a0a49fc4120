#pragma once

#include "language_model.h"

#include <optional>
#include <QByteArray>
#include <QHash>
#include <QString>

namespace tessaly {

// Translation key → text.
using TranslationTable = QHash<QString, QString>;
// Table name ("EN_en", "DE_de") → table.
using TranslationTables = QHash<QString, TranslationTable>;

// "<assetsDir>/languages/<language code in lower case>.json".
QString translationFilePath(const QString& assetsDir, const LanguageModel& language);

// One asset file: a JSON object of key → text. Values that are not texts are taken in their
// text form (numbers as their digits, booleans as "true"/"false", lists and objects as compact
// JSON); a null value is left out so the key falls back to another table. Returns nothing and
// sets `error` when the text is not JSON or its top level is not an object.
std::optional<TranslationTable> parseTranslationTable(const QByteArray& text, QString* error);

// Reads the table of every selectable language, keyed by its table name. Every file must be
// there and hold an object; the first one that does not makes the whole load fail with
// `error` naming the file.
std::optional<TranslationTables> loadTranslations(const QString& assetsDir, QString* error);

} // namespace tessaly
