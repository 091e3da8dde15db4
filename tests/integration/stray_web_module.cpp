// A module that someone else put in the web process module's folder: it says so when loaded.
#include <cstdio>

namespace {

[[gnu::constructor]] void announce() {
    std::fputs("STRAY MODULE LOADED\n", stderr);
    std::fflush(stderr);
}

} // namespace
