// The update service's settings file, "desktop-update-state.json".
#include "desktop_updates/disk_state.hpp"
#include "fuzz_support.hpp"

using merrowtalk::fuzz::expect;
using namespace merrowtalk::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = parse_disk_state(merrowtalk::fuzz::as_text(data, size));
    if (!state) {
        return 0;
    }
    // What was read is written back when the settings change: it must read back the same.
    auto text = disk_state_text(*state);
    expect(text.ok(), "settings that were read can be written");
    auto again = parse_disk_state(*text);
    expect(again.ok() && *again == *state, "written settings read back the same");
    return 0;
}
