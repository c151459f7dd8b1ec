#pragma once

#include <string>
#include <string_view>

// "WHAT 'PATH'REASON", the path escaped as the log shows names. The console
// checker and the window tell of the same troubles with a path in the same
// words, so the line is made here for both. REASON brings its own separator
// (": Permission denied", " holds a NUL byte"), or is empty.
std::string PathNotice(std::string_view what, std::string_view path, std::string_view reason);
// "WHAT 'PATH': the errno's text".
std::string PathNotice(std::string_view what, std::string_view path, int error);
