#include "ConvertChar.h"

#include "CodePage.h"

#include <optional>

namespace quarnel {

namespace {

    constexpr unsigned char kQuestionMark = 0x3F;

    unsigned char ConvertThroughUnit(const AnsiCodePage& ansi, const OemCodePage& oem, unsigned char byte)
    {
        if (byte < 0x80) {
            return byte;
        }
        const std::optional<char16_t> unit = AnsiByteToUnit(ansi, byte);
        if (!unit) {
            return kQuestionMark;
        }
        return UnitToOemByte(oem, *unit).value_or(kQuestionMark);
    }

    std::array<unsigned char, 256> BuildTable(const AnsiCodePage& ansi, const OemCodePage& oem)
    {
        std::array<unsigned char, 256> table{};
        for (unsigned byte = 0; byte < table.size(); ++byte) {
            table[byte] = ConvertThroughUnit(ansi, oem, static_cast<unsigned char>(byte));
        }
        return table;
    }

    std::array<unsigned char, 256> FallbackTable()
    {
        return BuildTable(*FindAnsiCodePage(kFallbackCodePages.ansi), *FindOemCodePage(kFallbackCodePages.oem));
    }

} // namespace

namespace detail {
    std::array<unsigned char, 256> conversionTable = FallbackTable();
} // namespace detail

bool UseCodePages(const CodePagePair& pages)
{
    const AnsiCodePage* ansi = FindAnsiCodePage(pages.ansi);
    const OemCodePage* oem = FindOemCodePage(pages.oem);
    if (ansi == nullptr || oem == nullptr) {
        return false;
    }
    detail::conversionTable = BuildTable(*ansi, *oem);
    return true;
}

} // namespace quarnel
