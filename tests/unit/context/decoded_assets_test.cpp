#include "context/decoded_assets.hpp"
#include "unit/context/asset_test_table.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace merrowtalk::context {
namespace {

using testing::as_text;

class DecodedAssetsTest : public ::testing::Test {
protected:
    // Three assets of 1,000 bytes each.
    testing::OwnedAssetTable owned{
        std::map<std::string, std::string>{{"/a.txt", std::string(1000, 'a')},
                                           {"/b.txt", std::string(1000, 'b')},
                                           {"/c.txt", std::string(1000, 'c')}}};

    const AssetEntry& entry(std::string_view key) const { return *owned.table().assets.find(key); }
};

TEST_F(DecodedAssetsTest, ReadersOfOneAssetShareOneDecodedCopy) {
    DecodedAssets decoded(owned.table().iterate(), 10'000);
    const auto first = decoded.get(entry("/a.txt"));
    const auto second = decoded.get(entry("/a.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second) << "decoded twice";
    EXPECT_EQ(as_text(*first), std::string(1000, 'a'));
    EXPECT_EQ(decoded.cached_bytes(), 1000u);
}

TEST_F(DecodedAssetsTest, KeepsOnlyTheMostRecentlyUsedWithinItsCapacity) {
    DecodedAssets decoded(owned.table().iterate(), 2500);
    std::weak_ptr<const std::vector<std::uint8_t>> a = decoded.get(entry("/a.txt"));
    std::weak_ptr<const std::vector<std::uint8_t>> b = decoded.get(entry("/b.txt"));
    // Using "/a.txt" again makes "/b.txt" the one to go when "/c.txt" comes.
    ASSERT_TRUE(decoded.get(entry("/a.txt")));
    ASSERT_TRUE(decoded.get(entry("/c.txt")));
    EXPECT_EQ(decoded.cached_bytes(), 2000u);
    EXPECT_FALSE(a.expired());
    EXPECT_TRUE(b.expired()) << "a dropped copy that nobody holds is freed";
}

TEST_F(DecodedAssetsTest, ACopyStillHeldIsFoundAgainRatherThanDecodedTwice) {
    DecodedAssets decoded(owned.table().iterate(), 1500);
    // An answer on its way holds "/a.txt" while the cache lets it go.
    const auto held = decoded.get(entry("/a.txt"));
    ASSERT_TRUE(decoded.get(entry("/b.txt")));
    ASSERT_TRUE(decoded.get(entry("/c.txt")));
    EXPECT_EQ(decoded.cached_bytes(), 1000u);
    EXPECT_EQ(decoded.get(entry("/a.txt")), held);
}

TEST_F(DecodedAssetsTest, TheMostRecentAssetStaysWhateverItsSize) {
    DecodedAssets decoded(owned.table().iterate(), 100);
    const std::weak_ptr<const std::vector<std::uint8_t>> a = decoded.get(entry("/a.txt"));
    EXPECT_FALSE(a.expired()) << "an asset above the capacity is still kept while it is the last";
    EXPECT_EQ(decoded.cached_bytes(), 1000u);
    ASSERT_TRUE(decoded.get(entry("/b.txt")));
    EXPECT_TRUE(a.expired());
    EXPECT_EQ(decoded.cached_bytes(), 1000u);
}

TEST_F(DecodedAssetsTest, ADamagedStreamReadsAsAbsentAndUnsound) {
    auto stream = owned.stream("/b.txt");
    stream.resize(stream.size() - 2);
    owned.set_stream("/b.txt", stream);
    DecodedAssets decoded(owned.table().iterate(), 10'000);
    EXPECT_FALSE(decoded.sound(entry("/b.txt")));
    EXPECT_FALSE(decoded.get(entry("/b.txt")));
    EXPECT_EQ(decoded.cached_bytes(), 0u);
    EXPECT_TRUE(decoded.sound(entry("/a.txt")));
    EXPECT_EQ(decoded.cached_bytes(), 0u) << "telling a stream sound keeps no copy";
}

} // namespace
} // namespace merrowtalk::context
