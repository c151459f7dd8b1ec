#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One of N shares of a set of files, for N machines that check one tree
// between them: each file falls in exactly one share, and the shares balance
// by bytes. The split depends only on the paths and their sizes, not on the
// order they are given in, so every machine that names the same tree the same
// way computes the same split.
//
// The files are dealt largest first (equal sizes by the bytes of their paths)
// to the share holding the fewest bytes so far (on a tie, the first): every
// share then lies within the largest file's size of every other, and so of the
// mean.
struct ShareChoice {
    unsigned index = 1; // K, from 1
    unsigned count = 1; // N
};

struct SharedFile {
    const std::string* path;
    uint64_t size;
};

// For each file, the share (1..count) it falls in.
std::vector<unsigned> DealShares(const std::vector<SharedFile>& files, unsigned count);

// "K/N" read: 1 <= K <= N <= 100000; none for anything else.
bool ParseShare(const char* text, ShareChoice& share);

class FileQueue;

// Keeps in `queue` only the files of `share`, in their order, each sized as it
// is now (0 when it cannot be read); the places they had, ascending.
std::vector<size_t> KeepShare(FileQueue& queue, const ShareChoice& share);
