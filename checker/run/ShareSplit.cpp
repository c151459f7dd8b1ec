/*
 * Gives each path a share from 1 to count: the path's SHA-256 is folded into a 64-bit key, and a
 * jump consistent hash places that key among the shares. DealShares does this for many paths with
 * one hasher, ParseShare reads a "K/N" choice, and KeepShare uses both to cut a queue down to one
 * share.
 */
#include "run/ShareSplit.h"

#include "check/Sha256Hash.h"
#include "run/FileQueue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Lamping and Veach, "A Fast, Minimal Memory, Consistent Hash Algorithm"
// (2014): the bucket of `key` among `buckets`, in O(log buckets) steps.
unsigned JumpConsistentHash(uint64_t key, unsigned buckets)
{
    int64_t bucket = -1;
    int64_t next = 0;
    // Each pass jumps to the next bucket this key would move to as buckets are added; the last
    // jump still below `buckets` is the answer.
    while (next < static_cast<int64_t>(buckets)) {
        bucket = next;
        // A 64-bit linear congruential step that wraps modulo 2^64.
        key = key * 2862933555777941757ULL + 1;
        next = static_cast<int64_t>(static_cast<double>(bucket + 1)
                                    * (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
    }
    return static_cast<unsigned>(bucket);
}

unsigned ShareWith(CSha256Hash& hash, std::string_view path, unsigned count)
{
    hash.Begin();
    hash.Add(reinterpret_cast<const uint8_t*>(path.data()), path.size());
    const std::array<uint8_t, 32> digest = hash.Finish();
    uint64_t key = 0;
    // Big-endian fold: digest[0] ends up in the key's highest byte.
    for (size_t i = 0; i < 8; ++i)
        key = key << 8 | digest[i];
    // Buckets 0..count-1 become shares 1..count.
    return JumpConsistentHash(key, count) + 1;
}

} // namespace

unsigned ShareOfPath(std::string_view path, unsigned count)
{
    CSha256Hash hash;
    return ShareWith(hash, path, count);
}

std::vector<unsigned> DealShares(const std::vector<std::string>& paths, unsigned count)
{
    CSha256Hash hash; // one hasher for them all: a million paths are hashed, not a million hashers made
    std::vector<unsigned> shares;
    shares.reserve(paths.size());
    for (const std::string& path : paths)
        shares.push_back(ShareWith(hash, path, count));
    return shares;
}

bool ParseShare(const char* text, ShareChoice& share)
{
    const auto number = [](const char* from, char stop, const char*& end, unsigned& value) {
        // strtoul would accept leading spaces or a sign, so a digit must come first.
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
    // For "3/4", `index` reads 3 and stops at '/', then end+1 skips it and `count` reads 4 up to
    // the terminator.
    if (!number(text, '/', end, read.index) || !number(end + 1, '\0', end, read.count) || read.index > read.count)
        return false;
    share = read;
    return true;
}

std::vector<size_t> KeepShare(FileQueue& queue, const ShareChoice& share)
{
    const std::vector<unsigned> shares = DealShares(queue.Snapshot(), share.count);
    std::vector<size_t> kept;
    for (size_t i = 0; i < shares.size(); ++i)
        if (shares[i] == share.index)
            kept.push_back(i);
    // `kept` is ascending because `i` only rises.
    queue.Rearrange(kept);
    return kept;
}
