/*
 * Checks how the converter picks its code page pair, where the first member is the ANSI page and
 * the second the OEM page. The first test feeds locale names straight to CodePagesForLocale. The
 * second drives ChooseSystemCodePages through Choose, which answers variable lookups from a
 * test::Environment map, so the real environment never takes part. The third reads the manual
 * page's table and requires CodePagesForLocale to give each listed locale that row's pair.
 */
#include "SystemCodePages.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quarnel {
namespace {

    TEST(CodePagesForLocaleTest, FindsThePairOfTheLocale)
    {
        // Name forms covered: upper-case, '-' separators, '@' modifiers, a language without
        // territory, and unknown or page-less locales falling back to kFallbackCodePages.
        const struct {
            const char* locale;
            CodePagePair expected;
        } cases[] = {
            {"de_DE.UTF-8", {1252, 850}},
            {"ru_RU", {1251, 866}},
            {"pl_PL.ISO-8859-2", {1250, 852}},
            {"en_US.UTF-8", {1252, 437}},
            {"en_GB.UTF-8", {1252, 850}}, // the territory decides, not the language
            {"ja_JP.eucJP", {932, 932}},
            {"zh_TW.UTF-8", {950, 950}},
            {"zh_CN.GB18030", {936, 936}},
            {"tr_TR@euro", {1254, 857}},
            {"el-GR", {1253, 737}}, // Windows-style name
            {"DE_de", {1252, 850}},
            {"de_XX.UTF-8", {1252, 850}}, // unknown territory: the language alone
            {"ru.UTF-8", {1251, 866}},
            {"de_IT.UTF-8", kFallbackCodePages}, // known, but without ANSI page
            {"am_ET.UTF-8", kFallbackCodePages},
            {"C", kFallbackCodePages},
            {"C.UTF-8", kFallbackCodePages},
            {"POSIX", kFallbackCodePages},
            {"xx_YY", kFallbackCodePages},
            {"", kFallbackCodePages},
        };
        for (const auto& c : cases) {
            // Streaming the locale names the failing row, since every row runs inside one loop.
            EXPECT_EQ(CodePagesForLocale(c.locale), c.expected) << c.locale;
        }
    }

    // When errors is non-empty, expected stays default and is not compared.
    struct ChoiceCase {
        const char* what;
        test::Environment environment;
        CodePagePair expected;
        std::vector<std::string> errors;
    };

    // The lookup returns nullptr for an absent name and otherwise a pointer into the map's string,
    // which stays valid as long as the map does, which covers the whole call.
    CodePageChoice Choose(const test::Environment& environment)
    {
        return ChooseSystemCodePages([&](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
    }

    TEST(ChooseSystemCodePagesTest, FollowsVariablesThenLocale)
    {
        // Precedence shown: LC_ALL over LC_CTYPE over LANG, with an empty value counting as unset.
        // QUARNEL_ACP and QUARNEL_OEMCP each replace only their own half: "ANSI variable alone"
        // gives {1250, 866}, ANSI from the variable and OEM from ru_RU. Values must be bare
        // decimal digits, though leading zeros pass ("0874" gives 874). 4294968548 is 2^32 + 1252,
        // yet it must be rejected. A page is valid only in its own role, and each bad variable
        // adds its own message, ANSI first.
        const ChoiceCase cases[] = {
            {"nothing set", {}, kFallbackCodePages, {}},
            {"LANG", {{"LANG", "ru_RU.UTF-8"}}, {1251, 866}, {}},
            {"LC_CTYPE over LANG", {{"LANG", "ru_RU.UTF-8"}, {"LC_CTYPE", "pl_PL.UTF-8"}}, {1250, 852}, {}},
            {"LC_ALL over LC_CTYPE",
             {{"LANG", "ru_RU.UTF-8"}, {"LC_CTYPE", "pl_PL.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}},
             {1252, 850},
             {}},
            {"empty LC_ALL counts as unset", {{"LC_ALL", ""}, {"LANG", "ru_RU"}}, {1251, 866}, {}},
            {"LC_ALL=C wins over LANG", {{"LC_ALL", "C"}, {"LANG", "ru_RU"}}, kFallbackCodePages, {}},
            {"both variables", {{"QUARNEL_ACP", "1251"}, {"QUARNEL_OEMCP", "855"}, {"LANG", "de_DE"}}, {1251, 855}, {}},
            {"ANSI variable alone", {{"QUARNEL_ACP", "1250"}, {"LANG", "ru_RU"}}, {1250, 866}, {}},
            {"OEM variable alone", {{"QUARNEL_OEMCP", "437"}, {"LANG", "de_DE"}}, {1252, 437}, {}},
            {"leading zero", {{"QUARNEL_ACP", "0874"}}, {874, 437}, {}},
            {"empty variable counts as unset", {{"QUARNEL_ACP", ""}, {"LANG", "pl_PL"}}, {1250, 852}, {}},
            {"malformed", {{"QUARNEL_ACP", "12x52"}}, {}, {"QUARNEL_ACP='12x52' is not a supported ANSI code page."}},
            {"sign", {{"QUARNEL_OEMCP", "+850"}}, {}, {"QUARNEL_OEMCP='+850' is not a supported OEM code page."}},
            {"blank", {{"QUARNEL_OEMCP", " 850"}}, {}, {"QUARNEL_OEMCP=' 850' is not a supported OEM code page."}},
            {"huge",
             {{"QUARNEL_ACP", "4294968548"}},
             {},
             {"QUARNEL_ACP='4294968548' is not a supported ANSI code page."}},
            {"OEM-only page as ANSI",
             {{"QUARNEL_ACP", "850"}},
             {},
             {"QUARNEL_ACP='850' is not a supported ANSI code page."}},
            {"ANSI-only page as OEM",
             {{"QUARNEL_OEMCP", "1252"}},
             {},
             {"QUARNEL_OEMCP='1252' is not a supported OEM code page."}},
            {"both bad",
             {{"QUARNEL_ACP", "65001"}, {"QUARNEL_OEMCP", "x"}},
             {},
             {"QUARNEL_ACP='65001' is not a supported ANSI code page.",
              "QUARNEL_OEMCP='x' is not a supported OEM code page."}},
        };
        for (const ChoiceCase& c : cases) {
            const CodePageChoice choice = Choose(c.environment);
            // Errors are compared first; the pages are checked only when no error is expected.
            EXPECT_EQ(choice.errors, c.errors) << c.what;
            if (c.errors.empty()) {
                EXPECT_EQ(choice.pages, c.expected) << c.what;
            }
        }
    }

    // The manual page's table of the pages that common locales get must be the
    // choice quarnel makes: each locale named in a row gets that row's pair.
    TEST(CodePagesForLocaleTest, TheManualPagesTableIsTheChoiceMade)
    {
        std::ifstream page(QUARNEL_MAN_PAGE);
        ASSERT_TRUE(page) << QUARNEL_MAN_PAGE;
        struct Row {
            CodePagePair pages;
            std::string locales;
        };
        std::vector<Row> rows;
        // The table starts after the header line and ends at ".EE". A line beginning with a space
        // continues the previous row; any other line holds OEM, then ANSI, then the locales.
        bool inTable = false;
        for (std::string line; std::getline(page, line);) {
            if (line.starts_with("OEM   ANSI  locales")) {
                inTable = true;
            } else if (inTable && line == ".EE") {
                break;
            } else if (inTable && !line.empty() && line[0] == ' ' && !rows.empty()) {
                // No separator is added, because the continuation's leading space already keeps
                // words apart.
                rows.back().locales += line; // a row's continuation
            } else if (inTable) {
                std::istringstream fields(line);
                Row row{};
                fields >> row.pages.oem >> row.pages.ansi;
                // A row without two leading numbers fails here, so a change to the table's layout
                // is caught rather than silently skipped.
                ASSERT_TRUE(fields) << line;
                std::getline(fields, row.locales);
                rows.push_back(row);
            }
        }
        // Without this guard, a missing header would yield no rows and the test would pass
        // vacuously.
        ASSERT_GE(rows.size(), 10u) << "the table was not found";

        size_t named = 0;
        for (const Row& row : rows) {
            // "en; C, POSIX or none": every word but "or" names a locale, "none" the empty one.
            std::string locales = row.locales;
            // "en; C, POSIX or none" becomes the words en, C, POSIX, or, none.
            std::ranges::replace_if(
                locales, [](char c) { return c == ',' || c == ';'; }, ' ');
            std::istringstream words(locales);
            for (std::string locale; words >> locale;) {
                if (locale == "or")
                    continue;
                if (locale == "none")
                    locale.clear();
                EXPECT_EQ(CodePagesForLocale(locale), row.pages) << "'" << locale << "'";
                // Each locale is also checked with ".UTF-8", so that suffix must never change the
                // pair.
                EXPECT_EQ(CodePagesForLocale(locale + ".UTF-8"), row.pages) << "'" << locale << ".UTF-8'";
                ++named;
            }
        }
        // Guards against a mis-parse that leaves only a few words to check.
        EXPECT_GE(named, 40u);
    }

} // namespace
} // namespace quarnel
