#include "SystemCodePages.h"

#include "CodePage.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quarnel {

namespace {

    std::string LowerCase(std::string_view text)
    {
        std::string lower(text);
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower;
    }

    bool IsSupported(const CodePagePair& pages)
    {
        return FindAnsiCodePage(pages.ansi) != nullptr && FindOemCodePage(pages.oem) != nullptr;
    }

    // Empty counts as not set, as POSIX has it for the locale variables.
    const char* Lookup(const EnvironmentLookup& getenv, const char* name)
    {
        const char* value = getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    }

    std::optional<unsigned> ParseCodePageNumber(std::string_view text)
    {
        // Five digits cover every code page number and keep the sum below overflow.
        if (text.empty() || text.size() > 5
            || !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        unsigned number = 0;
        for (const char c : text) {
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        return number;
    }

} // namespace

CodePagePair CodePagesForLocale(std::string_view localeName)
{
    // language[_territory][.codeset][@modifier]; the codeset says nothing about the Windows pages.
    const std::string_view base = localeName.substr(0, localeName.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") {
        return kFallbackCodePages;
    }
    std::string name = LowerCase(base);
    std::ranges::replace(name, '_', '-');

    const LocaleCodePages* entry = FindLocaleCodePages(name);
    if (entry == nullptr) {
        if (const auto dash = name.find('-'); dash != std::string::npos) {
            entry = FindLocaleCodePages(std::string_view(name).substr(0, dash));
        }
    }
    if (entry == nullptr) {
        return kFallbackCodePages;
    }
    // An entry without an ANSI page (0), without an OEM page (1) or naming a page we have no table
    // for describes no pair we could convert between; the system then runs with the fallback.
    const CodePagePair pages{entry->ansi, entry->oem};
    return IsSupported(pages) ? pages : kFallbackCodePages;
}

CodePageChoice ChooseSystemCodePages(const EnvironmentLookup& getenv)
{
    CodePageChoice choice{kFallbackCodePages, {}};
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (const char* locale = Lookup(getenv, name)) {
            choice.pages = CodePagesForLocale(locale);
            break;
        }
    }

    struct Override {
        const char* variable;
        const char* role;
        unsigned CodePagePair::*page;
        bool (*supported)(unsigned);
    };
    static constexpr Override overrides[] = {
        {"QUARNEL_ACP", "ANSI", &CodePagePair::ansi, [](unsigned n) { return FindAnsiCodePage(n) != nullptr; }},
        {"QUARNEL_OEMCP", "OEM", &CodePagePair::oem, [](unsigned n) { return FindOemCodePage(n) != nullptr; }},
    };
    for (const Override& o : overrides) {
        const char* value = Lookup(getenv, o.variable);
        if (value == nullptr) {
            continue;
        }
        const std::optional<unsigned> number = ParseCodePageNumber(value);
        if (number && o.supported(*number)) {
            choice.pages.*o.page = *number;
        } else {
            choice.errors.push_back(std::string(o.variable) + "='" + value + "' is not a supported " + o.role
                                    + " code page.");
        }
    }
    return choice;
}

} // namespace quarnel
