#include "context/decoded_assets.hpp"
#include "support/large_text.hpp"
#include "support/wake_count.hpp"
#include "unit/context/asset_test_table.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace merrowtalk::context {
namespace {

using namespace std::chrono_literals;
using Outcome = DecodedAssets::Reader::Outcome;

// Reads [first, end) whole, waiting whenever the decoding has not got there yet; "(failed)" when
// the reader fails.
std::string read_all(DecodedAssets::Reader& reader, std::uint64_t first, std::uint64_t end) {
    std::string out;
    testing::WakeCount signal;
    for (std::uint64_t at = first; at < end;) {
        const int before = signal.count();
        auto next = reader.next(at, signal.wake());
        if (next.outcome == Outcome::failed) {
            return "(failed)";
        }
        if (next.outcome == Outcome::waiting) {
            if (!signal.wait_past(before)) {
                return "(never woken)";
            }
            continue;
        }
        const auto taken = std::min<std::uint64_t>(next.piece.bytes.size(), end - at);
        out.append(next.piece.bytes.begin(),
                   next.piece.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        at += taken;
    }
    return out;
}

// Waits until no decoding is queued or being decoded; false after 10 s.
bool settled(const DecodedAssets& decoded) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (decoded.stats().busy) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

constexpr std::size_t large_size = 3u << 20;

class DecodedAssetsTest : public ::testing::Test {
protected:
    testing::OwnedAssetTable owned{
        std::map<std::string, std::string>{{"/a.txt", std::string(1000, 'a')},
                                           {"/b.txt", std::string(1000, 'b')},
                                           {"/c.txt", std::string(1000, 'c')},
                                           {"/page.html", "<p>page</p>"},
                                           {"/large.js", testing::large_text(large_size)},
                                           {"/other.js", testing::large_text(large_size / 2)}}};

    const AssetEntry& entry(std::string_view key) const { return *owned.table().assets.find(key); }

    // Looks at `key`'s stream and answers what was found.
    std::optional<DecodedAssets::Facts> look(DecodedAssets& decoded, std::string_view key) {
        testing::WakeCount signal;
        const auto wait = decoded.when_looked_at(entry(key), signal.wake());
        EXPECT_TRUE(signal.wait_past(0)) << key;
        return decoded.facts(entry(key));
    }

    DecodedAssets::Options options(std::size_t cache_bytes = 32u << 20) const {
        DecodedAssets::Options o;
        o.cache_bytes = cache_bytes;
        o.keep_whole = [](std::string_view key) { return key.ends_with(".html"); };
        return o;
    }
};

TEST_F(DecodedAssetsTest, NothingIsReadBeforeItsStreamIsLookedAtAndALookKeepsNoCopy) {
    DecodedAssets decoded(owned.table().iterate(), options());
    EXPECT_FALSE(decoded.facts(entry("/large.js")));
    EXPECT_EQ(read_all(*decoded.read(entry("/large.js"), 0, 10), 0, 10), "(failed)");

    const auto facts = look(decoded, "/large.js");
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->sound);
    EXPECT_EQ(facts->size, large_size);
    ASSERT_TRUE(settled(decoded));
    EXPECT_EQ(decoded.stats().cached_bytes, 0u) << "telling a stream sound keeps no copy";
    EXPECT_EQ(decoded.stats().decoding_bytes, 0u);

    // Once looked at, a wait ends at once.
    testing::WakeCount again;
    const auto wait = decoded.when_looked_at(entry("/large.js"), again.wake());
    EXPECT_EQ(again.count(), 1);
}

TEST_F(DecodedAssetsTest, ReadersOfOneAssetShareOneDecodingAndItsCopy) {
    DecodedAssets decoded(owned.table().iterate(), options());
    ASSERT_TRUE(look(decoded, "/large.js"));
    const std::string text = testing::large_text(large_size);
    auto first = decoded.read(entry("/large.js"), 0, large_size);
    auto second = decoded.read(entry("/large.js"), 1000, large_size - 1000);
    EXPECT_EQ(read_all(*first, 0, large_size), text);
    EXPECT_EQ(read_all(*second, 1000, large_size), text.substr(1000));
    EXPECT_EQ(decoded.stats().under_way, 0u);
    EXPECT_EQ(decoded.stats().cached_bytes, large_size) << "one copy for both";

    // A later reader takes the same bytes, decoded no more.
    testing::WakeCount signal;
    const auto a = first->next(5, signal.wake());
    const auto b = decoded.read(entry("/large.js"), 5, 1)->next(5, signal.wake());
    ASSERT_EQ(a.outcome, Outcome::ready);
    ASSERT_EQ(b.outcome, Outcome::ready);
    EXPECT_EQ(a.piece.keep, b.piece.keep);
    EXPECT_EQ(a.piece.bytes.data(), b.piece.bytes.data());
}

TEST_F(DecodedAssetsTest, AReaderThatStopsStopsItsDecodingAndARangeStopsAtItsEnd) {
    DecodedAssets decoded(owned.table().iterate(), options());
    ASSERT_TRUE(look(decoded, "/large.js"));
    const std::string text = testing::large_text(large_size);

    // Takes one piece and no more: the decoding goes a little ahead of it, then rests.
    auto stalled = decoded.read(entry("/large.js"), 0, large_size);
    const std::string piece = read_all(*stalled, 0, 1000);
    EXPECT_EQ(piece, text.substr(0, 1000));
    ASSERT_TRUE(settled(decoded));
    EXPECT_GT(decoded.stats().decoding_bytes, 0u);
    EXPECT_LE(decoded.stats().decoding_bytes, 1u << 20) << "decoded on without its reader";
    stalled.reset();
    EXPECT_EQ(decoded.stats().under_way, 0u) << "a decoding without readers goes";
    EXPECT_EQ(decoded.stats().decoding_bytes, 0u);

    // Near the start of the asset: decoded no further than the block that holds its end.
    auto range = decoded.read(entry("/large.js"), 300'000, 10);
    EXPECT_EQ(read_all(*range, 300'000, 300'010), text.substr(300'000, 10));
    ASSERT_TRUE(settled(decoded));
    EXPECT_LE(decoded.stats().decoding_bytes, 512u << 10);
}

TEST_F(DecodedAssetsTest, KeepsTheMostRecentlyReadWithinItsCapacity) {
    DecodedAssets decoded(owned.table().iterate(), options(2500));
    for (const char* key : {"/a.txt", "/b.txt", "/c.txt"}) {
        ASSERT_TRUE(look(decoded, key));
    }
    const auto whole = [&](const char* key) {
        auto reader = decoded.read(entry(key), 0, 1000);
        testing::WakeCount signal;
        read_all(*reader, 0, 1000);
        return std::weak_ptr<const void>(reader->next(0, signal.wake()).piece.keep);
    };
    const auto a = whole("/a.txt");
    const auto b = whole("/b.txt");
    // Reading "/a.txt" again makes "/b.txt" the one to go when "/c.txt" comes.
    (void)whole("/a.txt");
    (void)whole("/c.txt");
    EXPECT_EQ(decoded.stats().cached_bytes, 2000u);
    EXPECT_FALSE(a.expired());
    EXPECT_TRUE(b.expired()) << "a copy let go that nobody holds is freed";
}

TEST_F(DecodedAssetsTest, ReadersBeyondTheDecodingsUnderWayWaitForATurn) {
    auto o = options();
    o.decodings = 1;
    DecodedAssets decoded(owned.table().iterate(), std::move(o));
    ASSERT_TRUE(look(decoded, "/large.js"));
    ASSERT_TRUE(look(decoded, "/other.js"));

    auto holding = decoded.read(entry("/large.js"), 0, large_size);
    EXPECT_EQ(read_all(*holding, 0, 10).size(), 10u);
    auto waiting = decoded.read(entry("/other.js"), 0, 10);
    testing::WakeCount signal;
    ASSERT_EQ(waiting->next(0, signal.wake()).outcome, Outcome::waiting);
    ASSERT_TRUE(settled(decoded));
    EXPECT_EQ(signal.count(), 0) << "decoded beyond the bound";

    holding.reset();
    ASSERT_TRUE(signal.wait_past(0)) << "the turn never came";
    EXPECT_EQ(read_all(*waiting, 0, 10), testing::large_text(10));
}

TEST_F(DecodedAssetsTest, ADamagedStreamIsFoundSoAndNeverRead) {
    const auto sound = owned.stream("/b.txt");
    for (const std::size_t cut : {std::size_t{2}, std::size_t{0}}) {
        auto stream = sound;
        stream.resize(stream.size() - cut);
        stream.push_back(0xff); // trailing bytes after the stream's end, or a cut one
        owned.set_stream("/b.txt", stream);
        DecodedAssets decoded(owned.table().iterate(), options());
        const auto facts = look(decoded, "/b.txt");
        ASSERT_TRUE(facts) << cut;
        EXPECT_FALSE(facts->sound) << cut;
        EXPECT_EQ(read_all(*decoded.read(entry("/b.txt"), 0, 1), 0, 1), "(failed)") << cut;
        EXPECT_TRUE(look(decoded, "/a.txt")->sound);
    }
}

TEST_F(DecodedAssetsTest, PagesAreKeptWholeOutsideTheCache) {
    DecodedAssets decoded(owned.table().iterate(), options(1));
    EXPECT_FALSE(decoded.kept_whole(entry("/page.html")));
    ASSERT_TRUE(look(decoded, "/page.html"));
    for (const char* key : {"/a.txt", "/b.txt"}) {
        ASSERT_TRUE(look(decoded, key));
        read_all(*decoded.read(entry(key), 0, 1000), 0, 1000);
    }
    const auto page = decoded.kept_whole(entry("/page.html"));
    ASSERT_TRUE(page);
    EXPECT_EQ(testing::as_text(*page), "<p>page</p>");
    EXPECT_FALSE(decoded.kept_whole(entry("/a.txt")));
}

TEST_F(DecodedAssetsTest, AReaderMayOutliveItsDecodedAssets) {
    std::unique_ptr<DecodedAssets::Reader> reader;
    {
        DecodedAssets decoded(owned.table().iterate(), options());
        ASSERT_TRUE(look(decoded, "/large.js"));
        reader = decoded.read(entry("/large.js"), 0, large_size);
        EXPECT_EQ(read_all(*reader, 0, 10).size(), 10u);
    }
    testing::WakeCount signal;
    EXPECT_NE(reader->next(large_size - 1, signal.wake()).outcome, Outcome::failed);
    reader.reset();
}

} // namespace
} // namespace merrowtalk::context
