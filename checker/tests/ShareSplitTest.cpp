// The split of a tree between machines: every file in one share, balanced by
// bytes, and the same split whatever order the files come in.

#include "run/ShareSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Paths as a music library has them, with sizes drawn as music-like (lognormal) sizes are.
struct Tree {
    std::vector<std::string> paths;
    std::vector<double> sizes;
};

Tree MusicTree(size_t count, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::lognormal_distribution<double> size(std::log(30e6), 0.6);
    Tree tree;
    for (size_t i = 0; i < count; ++i) {
        tree.paths.push_back("/srv/music/artist " + std::to_string(random() % 5000) + "/album "
                             + std::to_string(random() % 20) + "/" + std::to_string(i) + " track.flac");
        tree.sizes.push_back(size(random));
    }
    return tree;
}

} // namespace

TEST(ShareSplitTest, AFileKeepsItsShareWhileOthersComeAndGo)
{
    const Tree tree = MusicTree(2000, 1);
    const std::vector<unsigned> four = DealShares(tree.paths, 4);
    ASSERT_EQ(four.size(), tree.paths.size());
    // One file more, one file less, another order: no other file moves.
    std::vector<std::string> changed(tree.paths.begin() + 1, tree.paths.end());
    changed.push_back("/srv/music/new album/01.flac");
    std::reverse(changed.begin(), changed.end());
    const std::vector<unsigned> again = DealShares(changed, 4);
    std::map<std::string, unsigned> byPath;
    for (size_t i = 0; i < changed.size(); ++i)
        byPath[changed[i]] = again[i];
    for (size_t i = 1; i < tree.paths.size(); ++i)
        ASSERT_EQ(byPath.at(tree.paths[i]), four[i]) << tree.paths[i];

    // From N to N+1 shares a file stays or goes to the new share, and the new
    // share takes about its part.
    for (const unsigned count : {1u, 4u, 19u}) {
        SCOPED_TRACE(count);
        const std::vector<unsigned> before = DealShares(tree.paths, count);
        const std::vector<unsigned> after = DealShares(tree.paths, count + 1);
        size_t moved = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            ASSERT_GE(after[i], 1u);
            if (after[i] != before[i]) {
                ASSERT_EQ(after[i], count + 1) << tree.paths[i];
                ++moved;
            }
        }
        EXPECT_NEAR(static_cast<double>(moved) / before.size(), 1.0 / (count + 1), 0.2 / (count + 1));
    }
    // The rule itself is fixed: every host, now and after an upgrade, splits alike.
    EXPECT_EQ(ShareOfPath("/srv/music/a.flac", 1), 1u);
    EXPECT_EQ(std::vector<unsigned>({ShareOfPath("/srv/music/a.flac", 4), ShareOfPath("/srv/music/b.flac", 4),
                                     ShareOfPath("/srv/music/c.flac", 20)}),
              (std::vector<unsigned>{2, 4, 3}));
}

TEST(ShareSplitTest, SharesOfManyFilesBalanceByBytes)
{
    // 10,000 files a share: each within 5 % of the mean.
    const Tree tree = MusicTree(40000, 2);
    const std::vector<unsigned> shares = DealShares(tree.paths, 4);
    std::vector<double> loads(4, 0);
    for (size_t i = 0; i < shares.size(); ++i)
        loads.at(shares[i] - 1) += tree.sizes[i];
    const double mean = std::accumulate(loads.begin(), loads.end(), 0.0) / 4;
    for (const double load : loads)
        EXPECT_LE(std::abs(load - mean), mean * 0.05);
}

TEST(ShareSplitTest, ReadsKOfN)
{
    const std::pair<const char*, std::optional<std::pair<unsigned, unsigned>>> cases[] = {
        {"1/1", std::pair{1u, 1u}},
        {"3/4", std::pair{3u, 4u}},
        {"20/20", std::pair{20u, 20u}},
        {"0/4", {}},
        {"5/4", {}},
        {"1/0", {}},
        {"/4", {}},
        {"1/", {}},
        {"1", {}},
        {"-1/4", {}},
        {"1/4x", {}},
        {" 1/4", {}},
        {"1/ 4", {}},
        {"1/+4", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ShareChoice share;
        ASSERT_EQ(ParseShare(text, share), expected.has_value());
        if (expected) {
            EXPECT_EQ(share.index, expected->first);
            EXPECT_EQ(share.count, expected->second);
        }
    }
}
