#pragma once

#include "check/StreamCheck.h"

#include <ostream>
#include <string>

// One file driven through a check as a run drives it: Open, then Step to the end.
struct Verdict {
    int opened;
    int last; // Step's final result, or 0 when Open failed
    std::string text;
    bool beside = false; // the file's MD5 was computed beside the decoder

    // Whether the MD5 went beside is how, not what: verdicts compare without it.
    bool operator==(const Verdict& other) const
    {
        return opened == other.opened && last == other.last && text == other.text;
    }
};

inline void PrintTo(const Verdict& verdict, std::ostream* out)
{
    *out << "{" << verdict.opened << ", " << verdict.last << ", \"" << verdict.text << "\"}";
}

inline Verdict Judge(CStreamCheck& check, const std::string& path)
{
    if (!check.Open(path))
        return {0, 0, check.Error(), check.Md5Beside()};
    const bool beside = check.Md5Beside();
    int r;
    while ((r = check.Step()) > 0) { }
    return {1, r, check.Error(), beside};
}
