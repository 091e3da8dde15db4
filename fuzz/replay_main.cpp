// Feeds every stored input of the given files and folders to the target once, so that the normal
// build checks the corpora without libFuzzer.
#include "fuzz_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path given = argv[i];
        if (fs::is_directory(given)) {
            for (const auto& entry : fs::recursive_directory_iterator(given)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::is_regular_file(given)) {
            inputs.push_back(given);
        } else {
            std::cerr << given.string() << ": no such file or folder\n";
            return 1;
        }
    }
    if (inputs.empty()) {
        std::cerr << "no inputs to replay\n";
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        if (in.bad()) {
            std::cerr << path.string() << ": cannot read\n";
            return 1;
        }
        // The reader under test gets its own copy, so that reading past the end is caught.
        const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        std::cerr << "replaying " << path.string() << '\n';
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
    }
    std::cout << "replayed " << inputs.size() << " inputs\n";
    return 0;
}
