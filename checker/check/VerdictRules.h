#pragma once

// The number of this program's verdict rules, recorded with every check so
// that a proof by bytes never vouches for a verdict the same bytes would no
// longer get. Raise it whenever this program judges the same bytes otherwise:
// a new finding, a finding that no longer fails, another text.
inline constexpr int kVerdictRules = 2;

// What the rules say, pinned: the SHA-256 of the verdict lines (plain and
// strict) over a seeded corpus of damaged files and over the decoder
// testbench, for each rules number. VerdictRulesTest recomputes them: a
// verdict that changes while kVerdictRules stays fails it, and raising the
// number asks for the new digests to be recorded here. Each row was taken
// with the corpus of its day; only the current number's row is compared.
struct PinnedVerdicts {
    int rules;
    const char* libFlac;   // the library the digests were taken with
    const char* corpus;    // the seeded damaged files
    const char* testbench; // the decoder testbench's files
};

inline constexpr PinnedVerdicts kPinnedVerdicts[] = {
    // Ogg pages followed in every layout, the damage placed by granule
    // positions; tags after the last Ogg page let off as after a native stream.
    {2, "1.4.2", "50770d9263ab4d6d91eaca184b21b78dca6716832bfa992da02aa47077b79fdb",
     "fd9d86ac8bf9eac35dc3a3820680e90aa7679b58a80548c3d538cb4c2cad3d9b"},
    {1, "1.4.2", "5b017e88e8a1135840f07a3ea87b7e880f1959cd5b969a0cf18282afc9a9a444",
     "fd9d86ac8bf9eac35dc3a3820680e90aa7679b58a80548c3d538cb4c2cad3d9b"},
};
