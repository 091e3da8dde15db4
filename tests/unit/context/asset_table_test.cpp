/*
 * Tests the lookup structure from the bottom up: the perfect hash that gives each key its own
 * slot, the AssetTable that compares the key and decompresses the entry, and the script hashes
 * attached to pages. Most tables are built in memory, either from a layout and a list of entries
 * or through OwnedAssetTable. The final tests read the bundle compiled into the program and
 * compare it with the web folder on disk, so that folder must still match what was compiled.
 */
#include "context/asset_table.hpp"
#include "context/perfect_hash_builder.hpp"
#include "unit/context/asset_test_table.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>
#include <sodium.h>

namespace merrowtalk::assets {
context::AssetTable stand_in_assets();
}

namespace merrowtalk::context {
namespace {

using testing::as_text;
using testing::OwnedAssetTable;

// Keys shaped like a real bundle's: build output with content hashes, locales, icons.
std::vector<std::string> bundle_like_keys(std::size_t count) {
    std::vector<std::string> keys;
    // The seed is fixed and the standard defines this generator's output, so every run tests the
    // same keys.
    std::mt19937_64 rng(7);
    const char* folders[] = {"/assets/", "/public/locales/", "/public/group-call/assets/", "/"};
    const char* extensions[] = {".js", ".js.map", ".css", ".png", ".woff2", ".json", ".ogg"};
    for (std::size_t i = 0; keys.size() < count; ++i) {
        // Room for 8 digits and the terminator. A 64-bit value can print up to 16 hexadecimal
        // digits, and snprintf cuts it to the first 8.
        char hash[9];
        std::snprintf(hash, sizeof hash, "%08llx", static_cast<unsigned long long>(rng()));
        // The counter i keeps keys distinct even if two hashes agree. Four folders and seven
        // extensions have no common factor, so all 28 pairings occur.
        keys.push_back(std::string(folders[i % 4]) + "chunk-" + std::to_string(i) + "-" + hash +
                       extensions[i % 7]);
    }
    return keys;
}

PerfectHashMap<AssetEntry> map_over(const std::vector<std::string>& keys,
                                    const PerfectHashLayout& layout,
                                    std::vector<AssetEntry>& storage) {
    storage.clear();
    // order lists, slot by slot, the index of the key that belongs there: an order of 2, 0, 1 puts
    // keys[2] in slot 0. Entries stored in the keys' own order would be found under the wrong
    // slots. The content stays empty because these tests compare keys only.
    for (const std::size_t index : layout.order) {
        storage.push_back(AssetEntry{keys[index], {}});
    }
    return PerfectHashMap<AssetEntry>{layout.hash_key, layout.displacements, storage};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Computed here with libsodium directly, apart from the code under test.
std::string expected_hash(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length macro counts the terminating zero, so 32 digest bytes need 44 characters plus 1.
    char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    std::string out = "'sha256-";
    out += base64;
    out += '\'';
    return out;
}

// Keeps only the text, so comparisons made through it say nothing about a hash's kind.
std::vector<std::string> texts(const std::vector<ScriptHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
        out.emplace_back(h.text);
    }
    return out;
}

TEST(PerfectHash, IndexPageUsesDisplacementPair25Of46WithTheBundlesHashKey) {
    // A fixed key, path and result pin the hash function itself. The pair is chosen by g modulo
    // the number of pairs, here 46, so a change in the function would send lookups in an already
    // generated table to other slots.
    const PerfectHashParts parts = perfect_hash_parts(0xe207de9eb6020399ULL, "/index.html");
    EXPECT_EQ(parts.g % 46, 25u);
}

TEST(PerfectHash, EveryKeyOfALargeSetLandsOnItsOwnEntry) {
    const auto keys = bundle_like_keys(400);
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->displacements.size(), 80u); // five keys per bucket
    // After sorting, position i must hold i. A repeated, skipped or out-of-range index breaks that
    // at the first place it occurs.
    std::vector<std::size_t> sorted = layout->order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        ASSERT_EQ(sorted[i], i) << "the order is no permutation";
    }
    std::vector<AssetEntry> storage;
    const auto map = map_over(keys, *layout, storage);
    for (const auto& key : keys) {
        const AssetEntry* found = map.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->key, key);
    }
}

TEST(PerfectHash, AKeyDifferingInOneByteIsAbsent) {
    const auto keys = bundle_like_keys(300);
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout) << layout.error();
    std::vector<AssetEntry> storage;
    const auto map = map_over(keys, *layout, storage);
    const std::set<std::string> present(keys.begin(), keys.end());
    // Every slot is taken, so each of these lands on some entry and only the comparison
    // turns it away.
    for (const auto& key : keys) {
        // The first, middle and last byte are changed in turn, so a comparison that skipped either
        // end would be noticed.
        for (const std::size_t pos : {std::size_t{0}, key.size() / 2, key.size() - 1}) {
            std::string changed = key;
            // Flipping the lowest bit always gives a different byte, for example the leading slash
            // 0x2f becomes a dot, 0x2e.
            changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
            // Changing a digit could in principle produce another key of the set, and finding that
            // one would be correct.
            if (!present.contains(changed)) {
                EXPECT_EQ(map.find(changed), nullptr) << changed;
            }
        }
        // Neighbours one character longer and one shorter catch a comparison that stops at the
        // shorter length. None of the extensions turns into another this way, so these are never
        // real keys.
        EXPECT_EQ(map.find(key + "x"), nullptr);
        EXPECT_EQ(map.find(key.substr(0, key.size() - 1)), nullptr);
    }
}

TEST(PerfectHash, BuildingIsDeterministic) {
    const auto keys = bundle_like_keys(50);
    auto first = build_perfect_hash(keys);
    auto second = build_perfect_hash(keys);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->hash_key, second->hash_key);
    EXPECT_EQ(first->order, second->order);
    // Asserted rather than expected, because the loop below indexes both lists by the first one's
    // size.
    ASSERT_EQ(first->displacements.size(), second->displacements.size());
    for (std::size_t i = 0; i < first->displacements.size(); ++i) {
        EXPECT_EQ(first->displacements[i].d1, second->displacements[i].d1);
        EXPECT_EQ(first->displacements[i].d2, second->displacements[i].d2);
    }
}

TEST(PerfectHash, BuildingFailsOnARepeatedKeyAndWhenTheSearchIsExhausted) {
    // Equal keys hash alike under every hash key, so no search could ever separate them. The error
    // therefore names the key instead of reporting an exhausted search.
    auto repeated = build_perfect_hash({"/a", "/b", "/a"});
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate key: /a");

    PerfectHashOptions none;
    // With no hash key allowed, the search gives up before its first attempt, which reaches the
    // failure without needing a difficult set of keys.
    none.max_hash_keys = 0;
    auto exhausted = build_perfect_hash({"/a", "/b"}, none);
    ASSERT_FALSE(exhausted);
    EXPECT_NE(exhausted.error().find("no hash key"), std::string::npos);
}

// The pair is picked by a remainder over the number of pairs, so with none the lookup has to
// answer before dividing by zero. A default AssetTable is in the same state.
TEST(PerfectHash, AMapWithoutDisplacementPairsAnswersAbsent) {
    auto layout = build_perfect_hash({});
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->displacements.empty());
    const PerfectHashMap<AssetEntry> empty{layout->hash_key, {}, {}};
    EXPECT_EQ(empty.find(""), nullptr);
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    const AssetTable table;
    EXPECT_FALSE(table.get("/index.html"));
    EXPECT_EQ(table.script_hashes("/index.html").size(), 0u);
}

TEST(AssetTable, GetDecompressesEveryKindOfFile) {
    // Random bytes hardly compress, so the stream is about as large as the content, while the
    // repetitive script below shrinks a great deal. Both sizes must come back exactly.
    std::string random_bytes(50'000, '\0');
    std::mt19937 rng(1);
    std::generate(random_bytes.begin(), random_bytes.end(),
                  [&] { return static_cast<char>(rng()); });
    std::string large_text;
    while (large_text.size() < 100'000) {
        large_text += "function f" + std::to_string(large_text.size()) + "() { return 1; }\n";
    }
    const std::map<std::string, std::string> files{
        {"/empty.txt", ""},
        {"/index.html", "<!doctype html><title>x</title>"},
        {"/random.bin", random_bytes},
        {"/large.js", large_text},
        {"/dir/с кириллицей.json", "{\"a\": 1}"},
    };
    const OwnedAssetTable owned(files);
    for (const auto& [key, content] : files) {
        auto got = owned.table().get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(as_text(*got), content) << key;
    }
    EXPECT_FALSE(owned.table().get("/missing.html"));
    // Keys are compared byte by byte, so another letter case is another key.
    EXPECT_FALSE(owned.table().get("/INDEX.HTML"));
}

TEST(AssetTable, ADamagedStreamReadsAsAbsent) {
    std::string text;
    while (text.size() < 20'000) {
        text += "line " + std::to_string(text.size()) + "\n";
    }
    OwnedAssetTable owned(std::map<std::string, std::string>{{"/a.txt", text}});
    // A copy of the valid stream, needed after set_stream has replaced the one in the table.
    const std::vector<std::uint8_t> good = owned.stream("/a.txt");
    ASSERT_TRUE(owned.table().get("/a.txt"));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
    };
    std::vector<Case> cases{
        {"cut in half", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}},
        {"last byte missing", {good.begin(), good.end() - 1}},
        {"empty", {}},
        {"not brotli", std::vector<std::uint8_t>(64, 0xff)},
    };
    std::vector<std::uint8_t> trailing = good;
    // A decoder can finish successfully at the end of the valid stream and leave these three bytes
    // unread, so success alone is not enough: leftover input must count as damage too.
    trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
    cases.push_back({"bytes after the end", trailing});

    for (auto& c : cases) {
        owned.set_stream("/a.txt", c.stream);
        EXPECT_FALSE(owned.table().get("/a.txt")) << c.what;
    }
    // With the valid stream back in place the file reads again, which shows that the failures came
    // from the streams and left no lasting mark on the table.
    owned.set_stream("/a.txt", good);
    EXPECT_TRUE(owned.table().get("/a.txt"));
}

TEST(AssetTable, IterateYieldsEveryEntryWithItsCompressedBytes) {
    const std::map<std::string, std::string> files{
        {"/a.js", "a()"}, {"/b.css", "b{}"}, {"/c/index.html", "<p>c</p>"}};
    const OwnedAssetTable owned(files);
    // Entries come in slot order, which depends on the hash. Collecting them in a map makes the
    // comparison independent of it.
    std::map<std::string, std::string> seen;
    for (const AssetEntry& entry : owned.table().iterate()) {
        auto text = brotli_decompress(entry.content);
        ASSERT_TRUE(text);
        seen.emplace(std::string(entry.key), as_text(*text));
    }
    EXPECT_EQ(seen, files);
}

TEST(AssetTable, ScriptHashesAreTheGlobalListThenThePagesOwn) {
    const std::map<std::string, std::string> files{
        {"/a.js", "a()"},
        {"/b/b.js", "b()"},
        {"/index.html", "<script>one()</script><script src=/a.js></script><script>two()</script>"},
        {"/plain.html", "<p>no scripts</p>"},
    };
    const OwnedAssetTable owned(files);
    const auto& table = owned.table();
    // Listed in key order, /a.js before /b/b.js.
    const std::vector<std::string> global{expected_hash("a()"), expected_hash("b()")};

    std::vector<std::string> index = global;
    // The page's own hashes follow in document order. The element with a src between them adds
    // nothing, since its file is already in the global list.
    index.push_back(expected_hash("one()"));
    index.push_back(expected_hash("two()"));
    EXPECT_EQ(texts(table.script_hashes("/index.html")), index);
    EXPECT_EQ(texts(table.script_hashes("/plain.html")), global);
    // A page the table does not know still gets the global list, not an empty one.
    EXPECT_EQ(texts(table.script_hashes("/unknown.html")), global);
}

// The stand-in bundle as the generator compiled it at build time.
TEST(StandInAssets, HoldsEveryFileOfTheWebFolderByteForByte) {
    const AssetTable table = assets::stand_in_assets();
    const std::filesystem::path web = std::filesystem::path(MERROWTALK_SOURCE_DIR) / "web";
    std::size_t files = 0;
    std::vector<std::string> scripts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        std::string key = "/";
        // generic_string uses forward slashes on every platform, so a file at web/js/app.js is
        // looked up as /js/app.js.
        key += entry.path().lexically_relative(web).generic_string();
        auto content = table.get(key);
        ASSERT_TRUE(content) << key;
        EXPECT_EQ(as_text(*content), read_file(entry.path())) << key;
        if (key.ends_with(".js")) {
            scripts.push_back(key);
        }
    }
    // The loop proves that no file is missing from the table; equal counts prove that the table
    // holds no extra ones.
    EXPECT_EQ(table.iterate().size(), files);
    ASSERT_TRUE(table.contains("/index.html"));
    ASSERT_TRUE(table.contains("/mox-overlay.html"));

    // Directory iteration has no fixed order, while the global hashes follow the sorted keys.
    std::sort(scripts.begin(), scripts.end());
    std::vector<std::string> global;
    for (const auto& key : scripts) {
        global.push_back(expected_hash(as_text(*table.get(key))));
    }
    ASSERT_FALSE(global.empty());
    EXPECT_EQ(
        texts(std::vector<ScriptHash>(table.global_hashes.begin(), table.global_hashes.end())),
        global);
    for (const auto& hash : table.global_hashes) {
        EXPECT_EQ(hash.text.size(), 53u);
        EXPECT_EQ(hash.kind, ScriptHashKind::script);
    }
}

TEST(StandInAssets, TheChatPageCarriesItsInlineScriptAndTheOverlayPageOnlyTheGlobalHashes) {
    const AssetTable table = assets::stand_in_assets();
    const std::string index = as_text(*table.get("/index.html"));
    const std::size_t open = index.find("<script>");
    ASSERT_NE(open, std::string::npos);
    // Skips the 8 characters of the tag itself. Only the first bare script tag is read, so a
    // second inline script in the page would need another expected hash below.
    const std::size_t start = open + 8;
    const std::string inline_script = index.substr(start, index.find("</script>", start) - start);

    std::vector<std::string> global;
    for (const auto& hash : table.global_hashes) {
        global.emplace_back(hash.text);
    }
    std::vector<std::string> expected = global;
    expected.push_back(expected_hash(inline_script));
    EXPECT_EQ(texts(table.script_hashes("/index.html")), expected);

    // The overlay page must have a record with an empty hash list. A missing record would give the
    // same combined list on the last line, so it is checked separately.
    ASSERT_NE(table.pages.find("/mox-overlay.html"), nullptr);
    EXPECT_TRUE(table.pages.find("/mox-overlay.html")->hashes.empty());
    EXPECT_EQ(texts(table.script_hashes("/mox-overlay.html")), global);
}

} // namespace
} // namespace merrowtalk::context
