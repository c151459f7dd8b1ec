/*
 * Checks how single bytes convert from an ANSI code page to an OEM code page. Each parameterised
 * case first selects a pair with UseCodePages, which must succeed before ConvertChar runs, and
 * then compares the one byte ConvertChar returns. The cases cover exact mappings, best-fit
 * substitutes, bytes without a mapping, and double-byte pages, where a lone lead byte or a
 * character needing two bytes yields 0x3F. Further tests check three things: a refused pair leaves
 * the earlier pair in force, zero maps to zero for every table pair, and the two lookups beneath
 * ConvertChar tell "no mapping" apart from "does not fit".
 */
#include "CodePage.h"
#include "CodePageTables.h"
#include "ConvertChar.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarnel {
namespace {

    // One conversion case: the ANSI/OEM pair to select, the input byte, the byte ConvertChar must
    // return, and a label for failure messages.
    struct ByteCase {
        CodePagePair pages;
        unsigned char in;
        unsigned char out;
        const char* what;
    };

    // Lets gtest print a case as "ansi->oem 0xIN (label)"; snprintf cuts the text off at 79
    // characters rather than overrunning the buffer.
    void PrintTo(const ByteCase& c, std::ostream* os)
    {
        char text[80];
        std::snprintf(text, sizeof text, "%u->%u 0x%02X (%s)", c.pages.ansi, c.pages.oem, c.in, c.what);
        *os << text;
    }

    class ConvertCharTest : public testing::TestWithParam<ByteCase> { };

    TEST_P(ConvertCharTest, GivesTheSystemsByte)
    {
        const ByteCase& c = GetParam();
        // ASSERT rather than EXPECT, so a refused pair ends the case before ConvertChar runs under
        // whatever pair was selected earlier.
        ASSERT_TRUE(UseCodePages(c.pages));
        EXPECT_EQ(ConvertChar(c.in), c.out);
    }

    INSTANTIATE_TEST_SUITE_P(WesternEurope, ConvertCharTest,
                             testing::Values(ByteCase{{1252, 850}, 0xE4, 0x84, "a umlaut"},
                                             ByteCase{{1252, 850}, 0xDF, 0xE1, "sharp s"},
                                             ByteCase{{1252, 850}, 0xC4, 0x8E, "A umlaut"},
                                             ByteCase{{1252, 850}, 0xA0, 0xFF, "no-break space"},
                                             ByteCase{{1252, 850}, 0x93, 0x22, "left double quote, best fit"},
                                             ByteCase{{1252, 850}, 0x8A, 0x53, "S caron, best fit"},
                                             ByteCase{{1252, 850}, 0x80, 0x3F, "euro sign, no mapping: default char"},
                                             ByteCase{{1252, 850}, 0x81, 0x3F, "unassigned byte"}));

    // Bytes without an exact counterpart that get a look-alike byte, across Central European,
    // Cyrillic and Greek pairs and one double-byte OEM page.
    INSTANTIATE_TEST_SUITE_P(BestFit, ConvertCharTest,
                             testing::Values(ByteCase{{1252, 437}, 0x82, 0x2C, "low single quote"},
                                             ByteCase{{1252, 437}, 0x86, 0x2B, "dagger"},
                                             ByteCase{{1250, 852}, 0x85, 0x07, "ellipsis"},
                                             ByteCase{{1251, 866}, 0x85, 0x3A, "ellipsis"},
                                             ByteCase{{1251, 866}, 0xC0, 0x80, "Cyrillic A, exact"},
                                             ByteCase{{1253, 737}, 0xA7, 0x15, "section sign"},
                                             ByteCase{{1252, 932}, 0xA5, 0x5C, "yen sign into a double-byte page"}));

    // A lead byte on its own is no complete character, so it gets 0x3F, just as a character whose
    // OEM form needs two bytes does.
    INSTANTIATE_TEST_SUITE_P(DoubleBytePages, ConvertCharTest,
                             testing::Values(ByteCase{{932, 932}, 0x81, 0x3F, "lead byte alone"},
                                             ByteCase{{932, 437}, 0xE0, 0x3F, "lead byte alone"},
                                             ByteCase{{936, 936}, 0xFE, 0x3F, "lead byte alone"},
                                             ByteCase{{949, 949}, 0x81, 0x3F, "lead byte alone"},
                                             ByteCase{{950, 950}, 0xA4, 0x3F, "lead byte alone"},
                                             ByteCase{{932, 932}, 0xB1, 0xB1, "halfwidth katakana stays single"},
                                             ByteCase{{1252, 932}, 0xA7, 0x3F, "section sign needs two bytes"}));

    TEST(ConvertCharTest, RefusesUnsupportedPagesAndKeepsThePairInForce)
    {
        ASSERT_TRUE(UseCodePages({1252, 850}));
        EXPECT_FALSE(UseCodePages({437, 850}));   // an OEM-only page is no ANSI page
        EXPECT_FALSE(UseCodePages({1252, 1252})); // and an ANSI-only page no OEM page
        EXPECT_FALSE(UseCodePages({65001, 850}));
        // 0xE4 to 0x84 is the 1252/850 result, so the three refused calls left the first pair in
        // force.
        EXPECT_EQ(ConvertChar(0xE4), 0x84);
    }

    // In place, a hole in a file is left alone because it reads as zeros and zeros stay zeros.
    TEST(ConvertCharTest, ZeroStaysZeroForEveryPair)
    {
        for (const AnsiCodePage& ansi : ansiCodePages) {
            for (const OemCodePage& oem : oemCodePages) {
                // Every ANSI table entry is paired with every OEM table entry, including
                // double-byte pages, and each pair must be accepted.
                ASSERT_TRUE(UseCodePages({ansi.number, oem.number}));
                EXPECT_EQ(ConvertChar(0), 0) << ansi.number << "/" << oem.number;
            }
        }
    }

    // The two halves of the layer answer like the system calls they stand for, including the
    // difference between "no mapping" (success with the default char) and "does not fit" (failure).
    TEST(CodePageLayerTest, DistinguishesDefaultCharFromNotFitting)
    {
        const AnsiCodePage* ansi932 = FindAnsiCodePage(932);
        const OemCodePage* oem932 = FindOemCodePage(932);
        const OemCodePage* oem850 = FindOemCodePage(850);
        ASSERT_NE(ansi932, nullptr);
        ASSERT_NE(oem932, nullptr);
        ASSERT_NE(oem850, nullptr);

        // A lone lead byte yields no unit at all, while the unassigned 0xA0 still yields a
        // private-use unit.
        EXPECT_EQ(AnsiByteToUnit(*ansi932, 0x81), std::nullopt);
        EXPECT_EQ(AnsiByteToUnit(*ansi932, 0xB1), u'\xFF71');
        EXPECT_EQ(AnsiByteToUnit(*ansi932, 0xA0), u'\xF8F0'); // unassigned, yet a character

        // The euro sign has no 850 byte, which counts as success with defaultChar. The section
        // sign would need two bytes in 932, which is a failure (nullopt).
        EXPECT_EQ(UnitToOemByte(*oem850, u'\x20AC'), oem850->defaultChar);
        EXPECT_EQ(UnitToOemByte(*oem850, u'\x201C'), 0x22);
        EXPECT_EQ(UnitToOemByte(*oem932, u'\x00A7'), std::nullopt);
        EXPECT_EQ(UnitToOemByte(*oem932, u'\xFF71'), 0xB1);
    }

} // namespace
} // namespace quarnel
