#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One of N shares of a set of files, for N machines that check one tree
// between them: each file falls in exactly one share, decided by its path (as
// every machine names it) and N alone. So a file keeps its share while others
// come and go, and going from N to N+1 shares moves only the files the new
// share takes: a moved file would be decoded anew on its new machine, and its
// history there would start over.
//
// The share is a jump consistent hash (Lamping and Veach) of the first 8
// bytes of the path's SHA-256. The shares balance by bytes statistically: on
// a million paths of music-like sizes each of 4 or 20 shares lies within 1 %
// of the mean (bench/engine/split_bench.cpp), and the spread grows as a share
// holds fewer files: about 1 % at 10,000 files a share, 6 % at 2,000, 7 % at 1,000.
struct ShareChoice {
    unsigned index = 1; // K, from 1
    unsigned count = 1; // N
};

// The split rule's version, kept with each run of a share: a report flags a
// round whose machines split by different rules.
constexpr const char* kShareRule = "jump-sha256-1";

// The share (1..count) `path` falls in.
unsigned ShareOfPath(std::string_view path, unsigned count);

// For each path, its share.
std::vector<unsigned> DealShares(const std::vector<std::string>& paths, unsigned count);

// "K/N" read: 1 <= K <= N <= 100000; none for anything else.
bool ParseShare(const char* text, ShareChoice& share);

class FileQueue;

// Keeps in `queue` only the files of `share`, in their order; the places they
// had, ascending.
std::vector<size_t> KeepShare(FileQueue& queue, const ShareChoice& share);
