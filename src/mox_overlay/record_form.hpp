#pragma once

#include "support/json_reader.hpp"
#include "support/result.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace merrowtalk::mox {

// One field of a record read from the pages: its key, how the object form treats a missing key,
// whether the array form may end before it, and how its value is converted into the record.
template <class Record>
struct RecordField {
    std::string_view key;
    bool required_in_object = true;
    bool defaulted_in_array = false;
    Status (*read)(const nlohmann::json& value, Record& record) = nullptr;
};

// Names used in the failures of one record: "struct Message", "struct Message with 6 elements".
struct RecordNames {
    std::string_view kind;
    std::string_view kind_with_length;
};

// Reads a record from its object form (keys matched exactly, unknown keys skipped, a bad value
// reported before a missing field) or its array form (fields by position, exact length).
// Fields not set by the JSON keep the values of a default-constructed record.
template <class Record, std::size_t N>
Result<Record> read_record(const nlohmann::json& value,
                           const std::array<RecordField<Record>, N>& fields, RecordNames names) {
    static_assert(N <= 64);
    Record record{};
    if (value.is_object()) {
        std::uint64_t present = 0;
        // The value tree keeps keys in byte order, so the first bad value is the one under the
        // smallest key.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key == key) {
                    if (Status read = fields[i].read(member, record); !read) {
                        return make_error(read.error());
                    }
                    present |= std::uint64_t{1} << i;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required_in_object && (present & (std::uint64_t{1} << i)) == 0) {
                return support::missing_field(fields[i].key);
            }
        }
        return record;
    }
    if (value.is_array()) {
        const std::size_t length = value.size();
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= length) {
                if (fields[i].defaulted_in_array) {
                    continue;
                }
                return support::invalid_length(i, names.kind_with_length);
            }
            if (Status read = fields[i].read(value[i], record); !read) {
                return make_error(read.error());
            }
        }
        if (length > N) {
            return support::invalid_length(length, "fewer elements in array");
        }
        return record;
    }
    return support::invalid_type(value, names.kind);
}

} // namespace merrowtalk::mox
