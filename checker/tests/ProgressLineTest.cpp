#include "cli/ProgressLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

namespace {

// Columns as a terminal counts them: UTF-8 continuation bytes take none.
size_t Columns(const std::string& text)
{
    size_t columns = 0;
    for (const char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

// A quarter of 100 MB in 2 s, with 45 minutes of audio: all parts shown.
ProgressFacts Midway()
{
    ProgressFacts facts;
    facts.filesJudged = 3;
    facts.filesQueued = 10;
    facts.filesOpened = 10;
    facts.bytesOpened = 100'000'000;
    facts.bytesRead = 25'000'000;
    facts.audioSeconds = 2700;
    facts.elapsedSeconds = 2;
    facts.failures = 1;
    return facts;
}

TEST(ByteText, DecimalUnitsWithOneDecimal)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {999'949, "999.9 kB"},
        {999'950, "1.0 MB"}, // rounds up into the next unit, not to 1000.0 kB
        {1'234'567, "1.2 MB"},
        {999'950'000, "1.0 GB"},
        {5'000'000'000, "5.0 GB"},
        {2'500'000'000'000, "2500.0 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ByteText(c.bytes), c.text) << c.bytes;
}

TEST(ProgressLine, Parts)
{
    const auto with = [](auto change) {
        ProgressFacts facts = Midway();
        change(facts);
        return facts;
    };
    const struct {
        const char* name;
        ProgressFacts facts;
        const char* line;
    } cases[] = {
        {"all", Midway(), "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left, 0:02 elapsed"},
        {"unopened files estimated at the mean size", with([](ProgressFacts& f) {
             f.filesOpened = 4;
             f.bytesOpened = 40'000'000;
         }),
         "3/10 files, 25.0 MB of ~100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left, 0:02 elapsed"},
        {"nothing opened yet", with([](ProgressFacts& f) {
             f = {};
             f.filesQueued = 10;
         }),
         "0/10 files, 0 B, 0 failed, 0:00 elapsed"},
        {"over an hour left", with([](ProgressFacts& f) {
             f.bytesRead = 1'000'000;
             f.bytesOpened = 3'724'000'000;
             f.elapsedSeconds = 1;
             f.audioSeconds = 1;
         }),
         "3/10 files, 1.0 MB of 3.7 GB, 1.0 MB/s, 1\u00d7, 1 failed, 1:02:03 left, 0:01 elapsed"},
        {"part seconds left round up", with([](ProgressFacts& f) { f.bytesRead = 24'000'000; }),
         "3/10 files, 24.0 MB of 100.0 MB, 12.0 MB/s, 1,350\u00d7, 1 failed, 0:07 left, 0:02 elapsed"},
        {"speed in millions", with([](ProgressFacts& f) { f.audioSeconds = 2'468'000; }),
         "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,234,000\u00d7, 1 failed, 0:06 left, 0:02 elapsed"},
        {"no time left once more is read than estimated", with([](ProgressFacts& f) { f.bytesRead = 120'000'000; }),
         "3/10 files, 120.0 MB of 100.0 MB, 60.0 MB/s, 1,350\u00d7, 1 failed, 0:02 elapsed"},
        {"over an hour elapsed", with([](ProgressFacts& f) { f.elapsedSeconds = 3661; }),
         "3/10 files, 25.0 MB of 100.0 MB, 0.0 MB/s, 1\u00d7, 1 failed, 3:03:03 left, 1:01:01 elapsed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressLine(c.facts, 200, true), c.line) << c.name;
}

TEST(ProgressLine, DropsTheLeastImportantPartsFirstEachAsAWhole)
{
    const struct {
        size_t width;
        const char* line;
    } cases[] = {
        {85, "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left, 0:02 elapsed"},
        {84, "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left"},
        {71, "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left"},
        {70, "25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left"},
        {59, "25.0 MB of 100.0 MB, 12.5 MB/s, 1,350\u00d7, 1 failed, 0:06 left"},
        {58, "25.0 MB of 100.0 MB, 12.5 MB/s, 1 failed, 0:06 left"},
        {50, "25.0 MB of 100.0 MB, 1 failed, 0:06 left"},
        {39, "25.0 MB of 100.0 MB, 1 failed"},
        {28, "25.0 MB of 100.0 MB"},
        {19, "25.0 MB of 100.0 MB"},
        {18, "25.0 MB"},
        {7, "25.0 MB"},
        {6, ""},
        {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressLine(Midway(), c.width, true), c.line) << c.width;

    // Large figures on a terminal of 20 columns (19 usable).
    ProgressFacts large = Midway();
    large.filesOpened = 4;
    large.bytesRead = 123'400'000;
    large.bytesOpened = 182'680'000'000;
    const struct {
        size_t width;
        const char* line;
    } narrow[] = {
        {31, "123.4 MB of ~456.7 GB, 1 failed"},
        {30, "123.4 MB of ~456.7 GB"},
        {21, "123.4 MB of ~456.7 GB"},
        {20, "123.4 MB"},
        {19, "123.4 MB"},
        {8, "123.4 MB"},
        {7, ""},
    };
    for (const auto& c : narrow)
        EXPECT_EQ(ProgressLine(large, c.width, true), c.line) << c.width;
}

TEST(ProgressLine, SpeedSignIsAnXWithoutUtf8)
{
    EXPECT_EQ(ProgressLine(Midway(), 200, false),
              "3/10 files, 25.0 MB of 100.0 MB, 12.5 MB/s, 1,350x, 1 failed, 0:06 left, 0:02 elapsed");
    EXPECT_EQ(ProgressLine(Midway(), 59, false), "25.0 MB of 100.0 MB, 12.5 MB/s, 1,350x, 1 failed, 0:06 left")
        << "one column, as the sign it stands for";
}

TEST(ProgressLine, LocaleIsUtf8ByTheEnvironmentsCodeset)
{
    const char* saved = std::getenv("LC_ALL");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* locale;
        bool utf8;
    } cases[] = {
        {"C", false},
        {"POSIX", false},
        {"C.UTF-8", true},
        {"no_SUCH.locale", false},
    };
    for (const auto& c : cases) {
        setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(LocaleIsUtf8(), c.utf8) << c.locale;
    }
    if (before)
        setenv("LC_ALL", before->c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST(ProgressLine, NeverWiderThanTheTerminalNorCutInsideAPartOrACharacter)
{
    ProgressFacts manyFiles = Midway();
    manyFiles.filesJudged = 123'456;
    manyFiles.filesQueued = 9'999'999;
    manyFiles.failures = 77'777;
    // The parts of a line, split at ", "; the bytes read may stand without what follows " of ".
    const auto parts = [](const std::string& line) {
        std::set<std::string> found;
        for (size_t at = 0; at < line.size();) {
            const size_t end = std::min(line.find(", ", at), line.size());
            found.insert(line.substr(at, end - at));
            at = end + 2;
        }
        return found;
    };
    for (const ProgressFacts& facts : {Midway(), manyFiles, ProgressFacts{}}) {
        std::set<std::string> whole = parts(ProgressLine(facts, 1000, true));
        for (const std::string& part : std::set<std::string>(whole))
            if (const size_t of = part.find(" of "); of != std::string::npos)
                whole.insert(part.substr(0, of));
        for (size_t width = 0; width <= 120; ++width) {
            const std::string line = ProgressLine(facts, width, true);
            EXPECT_LE(Columns(line), width);
            if (!line.empty()) {
                for (const std::string& part : parts(line))
                    EXPECT_TRUE(whole.contains(part)) << "width " << width << ": '" << part << "' is cut short";
                EXPECT_NE(static_cast<unsigned char>(line.back()) & 0xC0, 0xC0)
                    << "a character's lead byte ends the line";
            }
        }
    }
}

} // namespace
