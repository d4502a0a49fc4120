// A translation asset file: one JSON object of key to text. Every key with a value that is not
// null is in the table; a text value is the text itself.

#include "fuzz_qt.h"

#include <json.h>
#include <translations.h>

#include <protocol/json_text.h>

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);
    QString error;
    const auto table = parseTranslationTable(fuzz::bytesOf(text), &error);
    fuzz::check(table.has_value() == error.isEmpty(), "a refused file says why, an accepted one does not");
    if (!table)
        return 0;
    // Files without NUL bytes are read like the protocol's reader reads them.
    const auto json = protocol::parseJsonText(text);
    if (!json)
        return 0;
    fuzz::check(json->is_object(), "the table came from an object");
    for (const auto& [key, value] : json->items()) {
        const QString name = toQString(key);
        if (value.is_null()) {
            continue;
        }
        fuzz::check(table->contains(name), "every key with a value is in the table");
        if (value.is_string())
            fuzz::check(table->value(name) == toQString(value.get<std::string>()), "a text is taken as it is");
    }
    return 0;
}
