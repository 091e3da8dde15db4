// Writes the integration bundle's large asset: make_large_asset <file> <bytes>.
#include "support/large_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_large_asset <file> <bytes>\n", stderr);
        return 2;
    }
    const std::string text = merrowtalk::testing::large_text(std::strtoull(argv[2], nullptr, 10));
    // Truncation drops an older, longer file's tail.
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test flushes what is still buffered, so a failed open, write or last
    // flush all end in exit code 1.
    out.close();
    return out ? 0 : 1;
}
