// The strict JSON reader that every stored file and manifest goes through, and the field readers
// that take values out of what it read.
#include "support/strict_json.hpp"

#include "fuzz_support.hpp"
#include "support/json_reader.hpp"

#include <vector>

using merrowtalk::fuzz::expect;
using nlohmann::json;
namespace support = merrowtalk::support;

namespace {

// Every field reader on every value, walked without recursion so that deep input cannot exhaust
// the harness's own stack.
void read_every_value(const json& root) {
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        std::string text;
        std::optional<std::string> optional_text;
        bool flag = false;
        std::uint64_t number = 0;
        expect(support::read_text(value, text).ok() == value.is_string(), "read_text");
        (void)support::read_optional_text(value, optional_text);
        expect(support::read_bool(value, flag).ok() == value.is_boolean(), "read_bool");
        if (support::read_u64(value, number).ok()) {
            expect(value.is_number_integer(), "read_u64 takes whole numbers only");
        }
        expect(!support::describe_unexpected(value).empty(), "every value can be described");
        (void)support::invalid_type(value, "a test");
        (void)support::invalid_value(value, "a test");
        if (value.is_structured()) {
            for (const json& child : value) {
                pending.push_back(&child);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = merrowtalk::fuzz::as_text(data, size);
    auto strict = support::parse_strict_json(text);
    auto top_level_only = support::parse_strict_json(text, 1);
    if (!strict) {
        return 0;
    }
    expect(top_level_only.ok(), "text strict at every depth is strict at the top");
    expect(*top_level_only == *strict, "the depth of the checks does not change the value");
    const json plain = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    expect(!plain.is_discarded() && plain == *strict,
           "the strict reader reads what the plain one does");
    const std::string written = strict->dump();
    auto again = support::parse_strict_json(written);
    expect(again.ok() && *again == *strict, "a value written out reads back the same");
    read_every_value(*strict);
    return 0;
}
