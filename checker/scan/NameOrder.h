#pragma once

#include <string_view>

// The order in which a folder's entries are queued, as file managers show
// names: ASCII letters compare without regard to case, and a run of digits
// compares as the number it spells (track2 before track10). Runs of equal
// value compare by length, the shorter first (7 before 07), at the place where
// they stand. Names still equal after that (they differ only in the case of
// letters) fall back to plain byte order, so the order is total and the same
// on every machine. Names are bytes: other bytes, UTF-8 or not, compare by
// their unsigned value.
bool NaturalNameLess(std::string_view a, std::string_view b);
