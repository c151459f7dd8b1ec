#include "run/ShareSplit.h"

#include "run/FileQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <queue>
#include <utility>

std::vector<unsigned> DealShares(const std::vector<SharedFile>& files, unsigned count)
{
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (files[a].size != files[b].size)
            return files[a].size > files[b].size;
        return *files[a].path < *files[b].path; // std::string compares as unsigned bytes
    });
    // The lightest share on top; of equal ones, the first.
    using Load = std::pair<uint64_t, unsigned>;
    std::priority_queue<Load, std::vector<Load>, std::greater<Load>> lightest;
    for (unsigned share = 1; share <= count; ++share)
        lightest.push({0, share});
    std::vector<unsigned> shares(files.size(), 1);
    for (const size_t file : order) {
        Load load = lightest.top();
        lightest.pop();
        shares[file] = load.second;
        load.first += files[file].size;
        lightest.push(load);
    }
    return shares;
}

bool ParseShare(const char* text, ShareChoice& share)
{
    const auto number = [](const char* from, char stop, const char*& end, unsigned& value) {
        if (*from < '0' || *from > '9')
            return false;
        char* after = nullptr;
        errno = 0;
        const unsigned long read = std::strtoul(from, &after, 10);
        if (errno != 0 || *after != stop || read == 0 || read > 100000)
            return false;
        value = static_cast<unsigned>(read);
        end = after;
        return true;
    };
    const char* end = nullptr;
    ShareChoice read;
    if (!number(text, '/', end, read.index) || !number(end + 1, '\0', end, read.count) || read.index > read.count)
        return false;
    share = read;
    return true;
}

std::vector<size_t> KeepShare(FileQueue& queue, const ShareChoice& share)
{
    const std::vector<std::string> paths = queue.Snapshot();
    std::vector<SharedFile> files;
    files.reserve(paths.size());
    for (const std::string& path : paths) {
        struct stat info { };
        files.push_back({&path, stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0});
    }
    const std::vector<unsigned> shares = DealShares(files, share.count);
    std::vector<size_t> kept;
    for (size_t i = 0; i < shares.size(); ++i)
        if (shares[i] == share.index)
            kept.push_back(i);
    queue.Rearrange(kept);
    return kept;
}
