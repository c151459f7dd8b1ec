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

struct Tree {
    std::vector<std::string> paths;
    std::vector<uint64_t> sizes;

    std::vector<SharedFile> Files() const
    {
        std::vector<SharedFile> files;
        for (size_t i = 0; i < paths.size(); ++i)
            files.push_back({&paths[i], sizes[i]});
        return files;
    }
};

Tree RandomTree(size_t count, uint64_t largest, unsigned seed)
{
    std::mt19937_64 random(seed);
    Tree tree;
    for (size_t i = 0; i < count; ++i) {
        tree.paths.push_back("/srv/music/" + std::to_string(random() % 1000) + "/" + std::to_string(i) + ".flac");
        tree.sizes.push_back(random() % (largest + 1));
    }
    return tree;
}

std::vector<uint64_t> Loads(const Tree& tree, const std::vector<unsigned>& shares, unsigned count)
{
    std::vector<uint64_t> loads(count, 0);
    for (size_t i = 0; i < shares.size(); ++i) {
        EXPECT_GE(shares[i], 1u);
        EXPECT_LE(shares[i], count);
        loads.at(shares[i] - 1) += tree.sizes[i];
    }
    return loads;
}

} // namespace

TEST(ShareSplitTest, SharesBalanceByBytesWithinTheLargestFile)
{
    struct Case {
        size_t files;
        uint64_t largest;
        unsigned shares;
    };
    // Lopsided trees (a few large files), even ones, more shares than files.
    const Case cases[] = {{7, 1'000'000'000, 4}, {300, 50'000'000, 4}, {5000, 40'000'000, 20}, {3, 100, 8}, {1, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files in " + std::to_string(c.shares) + " shares");
        const Tree tree = RandomTree(c.files, c.largest, static_cast<unsigned>(c.files));
        const std::vector<unsigned> shares = DealShares(tree.Files(), c.shares);
        ASSERT_EQ(shares.size(), c.files);
        const std::vector<uint64_t> loads = Loads(tree, shares, c.shares);
        const uint64_t largest = *std::max_element(tree.sizes.begin(), tree.sizes.end());
        const double mean = std::accumulate(loads.begin(), loads.end(), 0.0) / c.shares;
        for (const uint64_t load : loads)
            EXPECT_LE(std::abs(static_cast<double>(load) - mean), static_cast<double>(largest));
        // Where no file is over a tenth of a share, every share is within 10 % of the mean.
        if (largest <= mean / 10) {
            for (const uint64_t load : loads)
                EXPECT_LE(std::abs(static_cast<double>(load) - mean), mean / 10);
        }
    }
}

TEST(ShareSplitTest, TheSplitDependsOnlyOnThePathsAndSizes)
{
    Tree tree = RandomTree(500, 30'000'000, 3);
    tree.sizes[10] = tree.sizes[11]; // equal sizes fall by their paths
    const std::vector<unsigned> shares = DealShares(tree.Files(), 4);
    std::map<std::string, unsigned> byPath;
    for (size_t i = 0; i < shares.size(); ++i)
        byPath[tree.paths[i]] = shares[i];

    // Another machine lists the same tree in another order.
    std::vector<size_t> order(tree.paths.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    Tree shuffled;
    for (const size_t i : order) {
        shuffled.paths.push_back(tree.paths[i]);
        shuffled.sizes.push_back(tree.sizes[i]);
    }
    const std::vector<unsigned> again = DealShares(shuffled.Files(), 4);
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i], byPath.at(shuffled.paths[i])) << shuffled.paths[i];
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
