#pragma once

#include <string>

// open(2) for a path of any length. The kernel refuses paths of PATH_MAX bytes
// or more with ENAMETOOLONG even when every component is short; such a path is
// then walked a piece at a time, each piece opened relative to the folder the
// one before it reached, so a file at any depth can still be opened by the
// full path text that names it. Returns the descriptor, or -1 with errno set.
int OpenAnyLength(const std::string& path, int flags);
