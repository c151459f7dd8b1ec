// The split of a tree into shares, on PATHS paths (default 1,000,000) of
// music-like sizes (lognormal): its time beside the time to sort the same
// paths (target at most 2 x), and how far each share's bytes lie from the
// mean for 4 and for 20 shares (target within 5 %).
// Usage: split-bench [PATHS]

#include "run/ShareSplit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
    std::mt19937_64 random(1);
    std::lognormal_distribution<double> size(std::log(30e6), 0.6);
    std::vector<std::string> paths;
    std::vector<double> sizes;
    for (size_t i = 0; i < count; ++i) {
        paths.push_back("/srv/music/artist " + std::to_string(random() % 50000) + "/album "
                        + std::to_string(random() % 20) + "/" + std::to_string(random() % 30) + " track "
                        + std::to_string(i) + ".flac");
        sizes.push_back(size(random));
    }
    using Clock = std::chrono::steady_clock;
    double best_split = 1e9, best_sort = 1e9;
    std::vector<unsigned> shares;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        shares = DealShares(paths, 4);
        best_split = std::min(best_split, std::chrono::duration<double>(Clock::now() - start).count());
        std::vector<std::string> sorted = paths;
        start = Clock::now();
        std::sort(sorted.begin(), sorted.end());
        best_sort = std::min(best_sort, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("split of %zu paths %.3f s, sort %.3f s, ratio %.3f (target at most 2)\n", count, best_split, best_sort,
                best_split / best_sort);
    for (const unsigned n : {4u, 20u}) {
        shares = DealShares(paths, n);
        std::vector<double> loads(n, 0);
        for (size_t i = 0; i < count; ++i)
            loads[shares[i] - 1] += sizes[i];
        double mean = 0;
        for (const double load : loads)
            mean += load / n;
        double spread = 0;
        for (const double load : loads)
            spread = std::max(spread, std::abs(load - mean) / mean);
        std::printf("%u shares of %zu files each: largest distance from the mean %.2f %% (target within 5 %%)\n", n,
                    count / n, spread * 100);
    }
    return 0;
}
