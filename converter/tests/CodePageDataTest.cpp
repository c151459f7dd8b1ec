// Checks the committed tables against the code page data files, read here by a parser of their own.

#include "ConvertChar.h"
#include "SystemCodePages.h"
#include "TestSupport.h"
#include "testsupport/SharedMaterial.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quarnel {
namespace {

    namespace fs = std::filesystem;

    constexpr unsigned kAnsiPages[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
    constexpr unsigned kOemPages[] = {437, 720, 737, 775, 850, 852, 855, 857, 862, 866, 874, 932, 936, 949, 950, 1258};

    struct PageData {
        unsigned defaultChar = 0;
        std::map<unsigned, unsigned> toUnit; // byte -> unit
        std::set<unsigned> leadBytes;
        std::map<unsigned, unsigned> fromUnit; // unit -> byte, or lead << 8 | trail
    };

    // Splits a data file into rows of fields; text after ';' is comment (and may hold any bytes).
    std::vector<std::vector<std::string>> Rows(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::vector<std::string>> rows;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line.substr(0, line.find(';')));
            std::vector<std::string> row;
            for (std::string field; fields >> field;) {
                row.push_back(field);
            }
            if (!row.empty()) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    unsigned Number(const std::string& text)
    {
        return static_cast<unsigned>(std::stoul(text, nullptr, 0));
    }

    PageData ReadPage(const fs::path& file)
    {
        const auto rows = Rows(file);
        PageData page;
        std::size_t i = 0;
        auto readPairs = [&](std::size_t count, std::map<unsigned, unsigned>* into) {
            for (std::size_t end = i + count; i < end; ++i) {
                if (into != nullptr) {
                    (*into)[Number(rows.at(i).at(0))] = Number(rows.at(i).at(1));
                }
            }
        };
        while (i < rows.size()) {
            const std::vector<std::string>& row = rows[i++];
            const std::string& tag = row[0];
            if (tag == "CPINFO") {
                page.defaultChar = Number(row.at(2));
            } else if (tag == "MBTABLE") {
                readPairs(Number(row.at(1)), &page.toUnit);
            } else if (tag == "WCTABLE") {
                readPairs(Number(row.at(1)), &page.fromUnit);
            } else if (tag == "GLYPHTABLE") {
                readPairs(Number(row.at(1)), nullptr);
            } else if (tag == "DBCSRANGE") {
                for (unsigned range = Number(row.at(1)); range > 0; --range) {
                    const unsigned first = Number(rows.at(i).at(0));
                    const unsigned last = Number(rows.at(i).at(1));
                    ++i;
                    for (unsigned lead = first; lead <= last; ++lead) {
                        page.leadBytes.insert(lead);
                        EXPECT_EQ(rows.at(i).at(0), "DBCSTABLE") << file;
                        const unsigned count = Number(rows.at(i).at(1));
                        ++i;
                        readPairs(count, nullptr);
                    }
                }
            } else if (tag == "ENDCODEPAGE") {
                break;
            }
        }
        return page;
    }

    fs::path PageFile(const fs::path& data, unsigned number, bool oem)
    {
        const fs::path oemFile = data / "oem" / ("cp" + std::to_string(number) + ".txt");
        return oem && fs::exists(oemFile) ? oemFile : data / "ansi" / ("bestfit" + std::to_string(number) + ".txt");
    }

    unsigned ExpectedOemByte(const PageData& ansi, const PageData& oem, unsigned byte)
    {
        if (ansi.leadBytes.contains(byte)) {
            return '?';
        }
        const unsigned unit = ansi.toUnit.at(byte);
        const auto found = oem.fromUnit.find(unit);
        if (found == oem.fromUnit.end()) {
            return oem.defaultChar;
        }
        return found->second > 0xFF ? '?' : found->second;
    }

    TEST(CodePageDataTest, EveryPairConvertsEveryUpperByteLikeTheDataFiles)
    {
        const auto data = test::CodePageDataDir();
        if (!data) {
            MISSING_SHARED_MATERIAL() << "code page data files not present";
        }
        std::map<unsigned, PageData> ansiPages;
        std::map<unsigned, PageData> oemPages;
        for (const unsigned n : kAnsiPages) {
            ansiPages[n] = ReadPage(PageFile(*data, n, false));
            ASSERT_EQ(ansiPages[n].toUnit.size() + ansiPages[n].leadBytes.size(), 256u) << n;
        }
        for (const unsigned n : kOemPages) {
            oemPages[n] = ReadPage(PageFile(*data, n, true));
            ASSERT_FALSE(oemPages[n].fromUnit.empty()) << n;
        }

        for (const auto& [ansiNumber, ansi] : ansiPages) {
            for (const auto& [oemNumber, oem] : oemPages) {
                ASSERT_TRUE(UseCodePages({ansiNumber, oemNumber}));
                int mismatches = 0;
                for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
                    const unsigned expected = ExpectedOemByte(ansi, oem, byte);
                    const unsigned actual = ConvertChar(static_cast<unsigned char>(byte));
                    if (actual != expected && ++mismatches <= 3) {
                        char text[96];
                        std::snprintf(text, sizeof text, "%u->%u byte 0x%02X: got 0x%02X, data says 0x%02X", ansiNumber,
                                      oemNumber, byte, actual, expected);
                        ADD_FAILURE() << text;
                    }
                }
            }
        }
    }

    TEST(CodePageDataTest, EveryLocaleOfTheTableGetsItsPair)
    {
        const auto data = test::CodePageDataDir();
        if (!data) {
            MISSING_SHARED_MATERIAL() << "code page data files not present";
        }
        const std::set<unsigned> ansiSupported(std::begin(kAnsiPages), std::end(kAnsiPages));
        const std::set<unsigned> oemSupported(std::begin(kOemPages), std::end(kOemPages));

        std::ifstream tsv(*data / "locales.tsv");
        std::string line;
        std::getline(tsv, line); // column names
        int checked = 0;
        while (std::getline(tsv, line)) {
            std::istringstream fields(line);
            std::string name;
            unsigned ansi = 0;
            unsigned oem = 0;
            // Skips "(invariant)" and sort-order variants like "de-DE_phoneb": no locale variable names them.
            if (!(fields >> name >> ansi >> oem) || name.starts_with("(") || name.find('_') != std::string::npos) {
                continue;
            }
            const CodePagePair expected = ansiSupported.contains(ansi) && oemSupported.contains(oem)
                ? CodePagePair{ansi, oem}
                : kFallbackCodePages;
            EXPECT_EQ(CodePagesForLocale(name), expected) << name;
            if (const auto dash = name.find('-');
                dash != std::string::npos && name.find('-', dash + 1) == std::string::npos) {
                std::string posix = name;
                posix[dash] = '_';
                EXPECT_EQ(CodePagesForLocale(posix + ".UTF-8"), expected) << posix;
            }
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }

} // namespace
} // namespace quarnel
