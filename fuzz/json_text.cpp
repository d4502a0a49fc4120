// The protocol's own JSON reader and writer against nlohmann's, which they promise to match.
// Reader: the same texts accepted, to the same values with the same kinds of number. Writer: the
// same bytes as dump(), read back to the same value. Two differences are by design and are
// checked as such rather than skipped: a NUL byte anywhere is refused (nlohmann stops reading at
// one outside a string and takes what came before), and nesting deeper than maxJsonDepth is
// refused (nlohmann has no limit; ours keeps a hostile body from exhausting the stack).

#include "fuzz_support.h"

#include <protocol/json_text.h>
#include <same_json.h>

#include <algorithm>

using namespace tessaly;
using protocol::Json;
using test::referenceParse;
using test::sameTree;

namespace {

// The same after a trip through JSON text, which cannot carry one distinction: a non-negative
// integer held as signed (-0, or a value made in code) reads back unsigned, as nlohmann reads it.
bool sameAfterText(const Json& before, const Json& after) {
    if (before.is_number_integer() && !before.is_number_unsigned() && after.is_number_unsigned())
        return before.get<std::int64_t>() >= 0 && before.get<std::uint64_t>() == after.get<std::uint64_t>();
    if (before.type() != after.type() || !before.is_structured())
        return sameTree(before, after);
    if (before.size() != after.size())
        return false;
    auto i = before.begin();
    auto j = after.begin();
    for (; i != before.end(); ++i, ++j) {
        if ((before.is_object() && i.key() != j.key()) || !sameAfterText(i.value(), j.value()))
            return false;
    }
    return true;
}

// Containers on the deepest path: 0 for a scalar, 1 for [] or {}.
int nesting(const Json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const Json& item : value)
            deepest = std::max(deepest, nesting(item));
        return deepest + 1;
    }
    return 0;
}

void checkWriter(const Json& value) {
    std::optional<std::string> reference;
    try {
        reference = value.dump();
    } catch (const Json::type_error&) {
    }
    std::optional<std::string> ours;
    try {
        ours = protocol::toJsonText(value);
    } catch (const protocol::EnvelopeError&) {
    }
    fuzz::check(ours.has_value() == reference.has_value(), "writer refuses exactly what dump() refuses");
    if (!ours)
        return;
    fuzz::check(*ours == *reference, "writer writes the bytes dump() writes");
    const auto readBack = protocol::parseJsonText(*ours);
    fuzz::check(readBack && sameAfterText(value, *readBack), "written text reads back to the value");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    const auto ours = protocol::parseJsonText(text);
    if (text.find('\0') != std::string_view::npos) {
        fuzz::check(!ours, "a text with a NUL byte is refused");
    } else {
        const auto reference = referenceParse(text);
        if (reference && nesting(*reference) > protocol::maxJsonDepth) {
            fuzz::check(!ours, "nesting past the limit is refused");
        } else {
            fuzz::check(ours.has_value() == reference.has_value(), "reader accepts what nlohmann accepts");
            if (ours)
                fuzz::check(sameTree(*ours, *reference), "reader reads the values nlohmann reads");
        }
    }
    if (ours)
        checkWriter(*ours);

    // The writer on text as it is, valid UTF-8 or not, as a string and as an object key.
    const std::string raw(text);
    checkWriter(Json(raw));
    Json object = Json::object();
    object[raw] = raw.size();
    checkWriter(object);
    return 0;
}
