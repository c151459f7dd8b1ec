#include "CodePage.h"

#include "CodePageTables.h"

#include <algorithm>

namespace quarnel {

namespace {

    template <typename Page> const Page* FindByNumber(std::span<const Page> pages, unsigned number)
    {
        const auto it = std::ranges::find(pages, number, &Page::number);
        return it == pages.end() ? nullptr : &*it;
    }

} // namespace

const AnsiCodePage* FindAnsiCodePage(unsigned number)
{
    return FindByNumber(ansiCodePages, number);
}

const OemCodePage* FindOemCodePage(unsigned number)
{
    return FindByNumber(oemCodePages, number);
}

const LocaleCodePages* FindLocaleCodePages(std::string_view lowerCaseName)
{
    const auto it = std::ranges::lower_bound(localeCodePages, lowerCaseName, {}, &LocaleCodePages::name);
    return it != localeCodePages.end() && it->name == lowerCaseName ? &*it : nullptr;
}

std::optional<char16_t> AnsiByteToUnit(const AnsiCodePage& page, unsigned char byte)
{
    if (byte < 0x80) {
        return byte;
    }
    const char16_t unit = page.upper[byte - 0x80];
    if (unit == kNoSingleCharacter) {
        return std::nullopt;
    }
    return unit;
}

std::optional<unsigned char> UnitToOemByte(const OemCodePage& page, char16_t unit)
{
    const auto single = std::ranges::lower_bound(page.singleByte, unit, {}, &UnitToByte::unit);
    if (single != page.singleByte.end() && single->unit == unit) {
        return single->byte;
    }
    if (std::ranges::binary_search(page.doubleByte, unit)) {
        return std::nullopt;
    }
    return page.defaultChar;
}

} // namespace quarnel
