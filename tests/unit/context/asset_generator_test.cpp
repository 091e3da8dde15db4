/*
 * Runs the asset generator as a separate process on a bundle folder written afresh for each test,
 * then checks the files it leaves behind. The fixture keeps the bundle as a map from key to text,
 * and the checks compare against that map. The generated C++ is not compiled here: its constants
 * are read back with regular expressions and joined with the .bin file into a live AssetTable, so
 * a change to the generator's layout needs matching patterns. The code builds only when
 * MERROWTALK_GEN_ASSETS gives the generator's path.
 */
#include "context/asset_table.hpp"
#include "context/page_scripts.hpp"
#include "support/test_app.hpp"
#include "unit/context/asset_test_table.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>

#ifdef MERROWTALK_GEN_ASSETS

namespace merrowtalk::context {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

struct GeneratorRun {
    // Stays -1 when popen fails, and is set to -1 when the process did not exit by itself, for
    // example when a signal ended it.
    int exit_code = -1;
    std::string output;
};

GeneratorRun run_generator(const std::string& arguments) {
    // The command goes through the shell, so single quotes keep a path with spaces whole, and 2>&1
    // folds error messages into the captured output, where the failure test looks for them.
    const std::string command =
        std::string("'") + MERROWTALK_GEN_ASSETS + "' " + arguments + " 2>&1";
    GeneratorRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    // fgets returns at most 511 characters, so a longer line arrives in pieces that the append
    // joins again. The pipe is drained before pclose because closing it early could end the
    // generator with SIGPIPE.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        run.output += buffer;
    }
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What the generated .cpp says, read back with patterns that follow the generator's layout.
struct GeneratedTable {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> entries;
    std::vector<std::string> global_hashes;
};

GeneratedTable parse_generated(const std::string& cpp) {
    GeneratedTable table;
    std::smatch m;
    if (std::regex_search(cpp, m, std::regex(R"(table\.assets\.hash_key = (0x[0-9a-f]+)ULL;)"))) {
        table.hash_key = std::stoull(m[1].str(), nullptr, 16);
    }
    const std::size_t disp_start = cpp.find("asset_displacements[] = {");
    const std::size_t disp_end = cpp.find("};", disp_start);
    // Cutting out this block keeps the pair pattern away from the rest of the file. If the opening
    // marker is absent, disp_start is npos and substr throws std::out_of_range, which fails the
    // test.
    const std::string disp = cpp.substr(disp_start, disp_end - disp_start);
    // The regex iterators refer to both the pattern and the searched text, so each has to be a
    // named object that outlives its loop.
    const std::regex pair(R"(\{(\d+)u, (\d+)u\})");
    for (auto it = std::sregex_iterator(disp.begin(), disp.end(), pair);
         it != std::sregex_iterator(); ++it) {
        table.displacements.push_back(
            Displacement{static_cast<std::uint32_t>(std::stoul((*it)[1])),
                         static_cast<std::uint32_t>(std::stoul((*it)[2]))});
    }
    // Captures key, offset into the .bin file and stored size. The pattern contains a parenthesis
    // followed by a quote, which would end a plain raw string, hence the re delimiter.
    const std::regex entry(
        R"re(\{std::string_view\("([^"]*)", \d+\), Bytes\(data \+ (\d+), (\d+)\)\})re");
    for (auto it = std::sregex_iterator(cpp.begin(), cpp.end(), entry);
         it != std::sregex_iterator(); ++it) {
        table.entries.push_back({(*it)[1].str(), {std::stoul((*it)[2]), std::stoul((*it)[3])}});
    }
    // The .cpp also holds the hashes of inline page scripts, so only the global_hashes block is
    // searched.
    const std::size_t hashes_start = cpp.find("global_hashes[] = {");
    const std::string hashes =
        cpp.substr(hashes_start, cpp.find("};", hashes_start) - hashes_start);
    const std::regex hash(R"re(std::string_view\("('sha256-[^']+')", 53\))re");
    for (auto it = std::sregex_iterator(hashes.begin(), hashes.end(), hash);
         it != std::sregex_iterator(); ++it) {
        table.global_hashes.push_back((*it)[1].str());
    }
    return table;
}

class AssetGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = dir_.path() / "bundle";
        out_ = dir_.path() / "out";
        for (int i = 0; i < 300; ++i) {
            // The remainders by 7 and 3 run through all 21 folder pairs; i = 10, for instance,
            // gives /d3/sub1/file-10.js, one of 30 .js files.
            const std::string folder =
                "/d" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3);
            const std::string ext = i % 10 == 0 ? ".js" : (i % 10 == 1 ? ".css" : ".txt");
            const std::string key = folder + "/file-" + std::to_string(i) + ext;
            // The run of i letters gives the files different lengths, so an entry with a wrong
            // offset or size cannot pass for another file.
            files_[key] =
                "content of " + key + "\n" + std::string(static_cast<std::size_t>(i), 'x');
        }
        files_["/index.html"] =
            "<html><script>boot()</script><script src=/d0/a.js></script></html>";
        // The space has to survive escaping in the depfile, and the empty file next to it checks
        // an entry without content.
        files_["/name with space.txt"] = "spaced";
        files_["/empty"] = "";
        for (const auto& [key, content] : files_) {
            // Joined as strings because the key starts with a slash: the path operator / would
            // treat it as absolute and drop the bundle folder.
            write_file(bundle_.string() + key, content);
        }
    }

    GeneratorRun generate(const fs::path& out) {
        return run_generator("--bundle '" + bundle_.string() + "' --name fixture_assets --out '" +
                             out.string() + "' --depfile '" + (out / "fixture_assets.d").string() +
                             "'");
    }

    // Inside this namespace, testing names the project's own helpers, which is why GoogleTest is
    // written with leading colons.
    testing::TempDir dir_;
    fs::path bundle_;
    fs::path out_;
    std::map<std::string, std::string> files_;
};

TEST_F(AssetGenerator, ItsMapsFindEveryFileOfTheBundle) {
    const GeneratorRun run = generate(out_);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string cpp = read_file(out_ / "fixture_assets.cpp");
    const std::string bin = read_file(out_ / "fixture_assets.bin");
    const std::string assembly = read_file(out_ / "fixture_assets.S");
    EXPECT_NE(cpp.find("context::AssetTable fixture_assets()"), std::string::npos);
    EXPECT_NE(assembly.find(".incbin \"" + (out_ / "fixture_assets.bin").string() + "\""),
              std::string::npos);
    EXPECT_NE(assembly.find(".section .note.GNU-stack"), std::string::npos);

    const GeneratedTable generated = parse_generated(cpp);
    ASSERT_EQ(generated.entries.size(), files_.size());
    // One displacement pair serves up to five keys, rounded up: 303 files give (303 + 4) / 5 = 61
    // pairs.
    EXPECT_EQ(generated.displacements.size(), (files_.size() + 4) / 5);

    std::vector<AssetEntry> entries;
    // Entries are kept in the order the generator wrote them, since a key's slot is its position
    // in that list. The spans point into bin, so bin must outlive the lookups.
    for (const auto& [key, where] : generated.entries) {
        ASSERT_LE(where.first + where.second, bin.size());
        entries.push_back(AssetEntry{
            key, std::span(reinterpret_cast<const std::uint8_t*>(bin.data()) + where.first,
                           where.second)});
    }
    AssetTable table;
    table.assets = {generated.hash_key, generated.displacements, entries};
    for (const auto& [key, content] : files_) {
        auto got = table.get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(testing::as_text(*got), content) << key;
        EXPECT_FALSE(table.get(key + "~")) << key;
    }

    std::vector<std::string> expected_hashes;
    // A std::map walks its keys in byte order, so this also demands that the global hashes are
    // sorted by file key.
    for (const auto& [key, content] : files_) {
        if (key.ends_with(".js")) {
            expected_hashes.push_back(sha256_source(content));
        }
    }
    EXPECT_EQ(generated.global_hashes, expected_hashes);
    // The inline script of /index.html must be hashed too. Its other script has a src and
    // contributes no text of its own.
    EXPECT_NE(cpp.find(sha256_source("boot()")), std::string::npos);
}

// The depfile's words as a make-style reader sees them: "\\ " is a space inside a path.
std::vector<std::string> depfile_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            word += text[++i];
        } else if (text[i] == ' ' || text[i] == '\n' || text[i] == '\\') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += text[i];
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

TEST_F(AssetGenerator, ItsDepfileNamesEveryFileAndFolder) {
    ASSERT_EQ(generate(out_).exit_code, 0);
    const auto words = depfile_words(read_file(out_ / "fixture_assets.d"));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), (out_ / "fixture_assets.cpp").string() + ":");
    const std::set<std::string> deps(words.begin() + 1, words.end());
    for (const auto& [key, content] : files_) {
        EXPECT_TRUE(deps.contains(bundle_.string() + key)) << key;
    }
    EXPECT_TRUE(deps.contains(bundle_.string()));
    EXPECT_TRUE(deps.contains((bundle_ / "d3" / "sub1").string()));
    // Distinct names are counted: 303 files, the bundle folder, 7 first-level folders and 21 below
    // them, 332 in all. Folders matter because adding a file changes its folder's time and none of
    // the listed files.
    EXPECT_EQ(deps.size(), files_.size() + 1 + 7 + 7 * 3);
}

TEST_F(AssetGenerator, TheSameBundleGivesTheSameOutput) {
    ASSERT_EQ(generate(out_).exit_code, 0);
    const fs::path again = dir_.path() / "again";
    ASSERT_EQ(generate(again).exit_code, 0);
    // The .S file is left out of the comparison because it contains the absolute path of its own
    // .bin file, which differs between the two folders.
    EXPECT_EQ(read_file(out_ / "fixture_assets.cpp"), read_file(again / "fixture_assets.cpp"));
    EXPECT_EQ(read_file(out_ / "fixture_assets.bin"), read_file(again / "fixture_assets.bin"));
}

TEST_F(AssetGenerator, FailsWithAMessage) {
    // Each run breaks one thing only. The message is checked as well as the status, because a
    // generator that could not be started would also give a nonzero status.
    const GeneratorRun missing = run_generator("--bundle '" + (dir_.path() / "nowhere").string() +
                                               "' --name x --out '" + out_.string() + "'");
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.output.find("cannot read the bundle folder"), std::string::npos)
        << missing.output;

    const GeneratorRun bad_name = run_generator(
        "--bundle '" + bundle_.string() + "' --name 'not-an-id' --out '" + out_.string() + "'");
    EXPECT_NE(bad_name.exit_code, 0);
    EXPECT_NE(bad_name.output.find("identifier"), std::string::npos) << bad_name.output;

    const GeneratorRun no_out = run_generator("--bundle '" + bundle_.string() + "' --name x");
    EXPECT_NE(no_out.exit_code, 0);
    EXPECT_NE(no_out.output.find("usage"), std::string::npos) << no_out.output;
}

} // namespace
} // namespace merrowtalk::context

#endif
