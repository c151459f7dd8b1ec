#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

struct CodePagePair {
    unsigned ansi;
    unsigned oem;
    friend bool operator==(const CodePagePair&, const CodePagePair&) = default;
};

// What a system without a usable locale runs with.
inline constexpr CodePagePair kFallbackCodePages{1252, 437};

// The pair the system uses for a locale named the POSIX way ("de_DE.UTF-8", "sr_RS@latin") or the
// Windows way ("de-DE"): the language-territory entry if there is one, else the language alone.
// "C", "POSIX", unknown names and locales whose pair is not fully supported give the fallback.
CodePagePair CodePagesForLocale(std::string_view localeName);

struct CodePageChoice {
    CodePagePair pages;
    // One line per unusable variable; when not empty, pages means nothing.
    std::vector<std::string> errors;
};

// getenv-like lookup: returns nullptr for a variable that is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// QUARNEL_ACP and QUARNEL_OEMCP override each page on its own; otherwise the locale named by
// LC_ALL, LC_CTYPE or LANG (the first one set and not empty) decides.
CodePageChoice ChooseSystemCodePages(const EnvironmentLookup& getenv);

} // namespace quarnel
