/*
 * Loads the interface texts from JSON asset files, one per selectable language. Each file is read
 * whole, parsed into a flat key-to-text table and stored under the table name of its language's
 * locale. Loading is all or nothing: the first file that fails ends it, and the tables read so far
 * are dropped.
 */
#include "translations.h"

#include "app_constants.h"
#include "json.h"

#include <QFile>

namespace tessaly {

namespace {

// Lets callers pass a null `error` when they don't need the reason.
void setError(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
}

} // namespace

// A language code of "DE" gives "/languages/de.json" below the assets folder.
QString translationFilePath(const QString& assetsDir, const LanguageModel& language) {
    return assetsDir + QStringLiteral("/languages/") + language.languageCode.toLower() +
           QStringLiteral(".json");
}

std::optional<TranslationTable> parseTranslationTable(const QByteArray& text, QString* error) {
    Json root;
    try {
        root = Json::parse(text.constData(), text.constData() + text.size());
    } catch (const Json::exception&) {
        setError(error, QStringLiteral("not valid JSON"));
        return std::nullopt;
    }
    if (!root.is_object()) {
        setError(error, QStringLiteral("the top level is not a JSON object"));
        return std::nullopt;
    }

    TranslationTable table;
    table.reserve(static_cast<qsizetype>(root.size()));
    for (const auto& [key, value] : root.items()) {
        if (value.is_null()) {
            continue;
        }
        // dump() writes integers without a fraction and other numbers in their shortest
        // exact form, which is the text a reader expects.
        const std::string textForm = value.is_string() ? value.get<std::string>() : value.dump();
        // A text is taken directly because dump() would keep its JSON quotes and escapes; 5
        // becomes "5" and true becomes "true".
        table.insert(toQString(key), toQString(textForm));
    }
    return table;
}

std::optional<TranslationTables> loadTranslations(const QString& assetsDir, QString* error) {
    TranslationTables tables;
    for (const LanguageModel& language : AppConstants::languages()) {
        const QString path = translationFilePath(assetsDir, language);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            setError(error,
                     QStringLiteral("cannot read translation file %1: %2").arg(path, file.errorString()));
            return std::nullopt;
        }
        // Kept apart from `error` so that the path can be put in front of the reason, and so that
        // a null `error` stays allowed.
        QString parseError;
        auto table = parseTranslationTable(file.readAll(), &parseError);
        if (!table) {
            setError(error, QStringLiteral("translation file %1: %2").arg(path, parseError));
            return std::nullopt;
        }
        tables.insert(language.toLocale().tableName(), std::move(*table));
    }
    return tables;
}

} // namespace tessaly
