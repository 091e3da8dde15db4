// The mascot's position file, "mox-position.json".
#include "mox_overlay/position_file.hpp"

#include "fuzz_support.hpp"

#include <cmath>

using merrowtalk::fuzz::expect;
using namespace merrowtalk::mox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto position = parse_position_file(merrowtalk::fuzz::as_text(data, size));
    if (!position) {
        return 0;
    }
    // The mascot is placed from these numbers and the file is written again from them.
    expect(std::isfinite(position->x) && std::isfinite(position->y),
           "a position read is a finite point");
    auto again = parse_position_file(write_position(*position));
    expect(again.has_value() && *again == *position, "a written position reads back the same");
    return 0;
}
