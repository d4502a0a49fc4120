#pragma once

#include "json.h"
#include "records.h"

#include <cstdint>
#include <string>

namespace tessaly {

// Times are accepted within ±100,000,000 days of the epoch, the range that date libraries
// (and the service's own runtime) can represent; negative values are dates before 1970 and
// stay valid. Anything outside cannot be shown as a date and marks a broken record.
inline constexpr qint64 maxTimeMs = 8'640'000'000'000'000;

// Reads one required key of a JSON object after another, in the order the caller asks for them, so the error
// names the first key that is wrong. Messages name the key only: values may be secrets.
class RequiredKeys {
public:
    RequiredKeys(const Json& json, const char* record) : m_json(json), m_record(record) {
        if (!m_json.is_object()) {
            throw RecordError(std::string(m_record) + ": not a JSON object");
        }
    }

    QString text(const char* key) const { return toQString(utf8(key)); }

    // The text as the JSON holds it, for callers that compare before they convert.
    const std::string& utf8(const char* key) const {
        const Json& value = find(key);
        if (!value.is_string()) {
            fail(key, "a text");
        }
        return value.get_ref<const std::string&>();
    }

    qint64 time(const char* key) const {
        const Json& value = find(key);
        if (!value.is_number_integer()) {
            fail(key, "an integer");
        }
        if (value.is_number_unsigned()) {
            const auto ms = value.get<std::uint64_t>();
            if (ms > static_cast<std::uint64_t>(maxTimeMs)) {
                fail(key, "a valid time");
            }
            return static_cast<qint64>(ms);
        }
        const auto ms = value.get<std::int64_t>();
        if (ms > maxTimeMs || ms < -maxTimeMs) {
            fail(key, "a valid time");
        }
        return ms;
    }

    bool boolean(const char* key) const {
        const Json& value = find(key);
        if (!value.is_boolean()) {
            fail(key, "a boolean");
        }
        return value.get<bool>();
    }

private:
    const Json& find(const char* key) const {
        const auto it = m_json.find(key);
        if (it == m_json.end()) {
            throw RecordError(std::string(m_record) + ": key \"" + key + "\" is missing");
        }
        return *it;
    }

    [[noreturn]] void fail(const char* key, const char* expected) const {
        throw RecordError(std::string(m_record) + ": key \"" + key + "\" must be " + expected);
    }

    const Json& m_json;
    const char* m_record;
};

} // namespace tessaly
