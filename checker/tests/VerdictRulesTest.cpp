/*
 * Runs a plain and a strict check over two sets of files: a damaged corpus made from a fixed seed,
 * and every .flac file anywhere under the testbench. Each file's verdicts become one line of text,
 * and the SHA-256 of all those lines is compared with the digest pinned in kPinnedVerdicts for the
 * current kVerdictRules. If no row matches the rules number, the test fails and names the digest
 * to add. If the row was pinned under a different libFLAC version, the test is skipped. On a
 * mismatch the test prints every line, so the changed verdict can be found.
 */
#include "check/VerdictRules.h"
#include "check/Sha256Hash.h"
#include "check/StreamCheck.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/SharedMaterial.h"
#include "testsupport/TempDir.h"

#include <FLAC/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// A proof by bytes carries a verdict over from one check to the next as long
// as the rules number is the same. These tests hold the number to the
// verdicts: any verdict that changes must come with a raised number.

namespace {

const std::filesystem::path kTestbench = VELLARK_TESTBENCH;
// These feed SeededDamage, and the names and verdicts of its files make up the hashed text, so
// changing either can move the digest with no rule changed.
constexpr unsigned kSeed = 20261217;
constexpr unsigned kEditsPerImage = 60;

std::string VerdictOf(CStreamCheck& check, const std::filesystem::path& file)
{
    if (!check.Open(file.string()))
        return check.Error();
    int r;
    while ((r = check.Step()) > 0) { }
    return r == 0 ? check.PassedText() : check.Error();
}

// One line per file: its name, its plain verdict and its strict one.
class VerdictLines {
public:
    // The plain check keeps its defaults. The strict one is set up once here and reused for every
    // file added.
    VerdictLines() { m_strict.SetStrict(true); }

    void Add(const std::string& name, const std::filesystem::path& file)
    {
        // Each line reads name, tab, plain verdict, tab, strict verdict, newline. The order of Add
        // calls becomes part of the hashed text, so callers must add files in a stable order.
        m_text += name + "\t" + VerdictOf(m_plain, file) + "\t" + VerdictOf(m_strict, file) + "\n";
    }

    std::string Digest() const
    {
        CSha256Hash sha;
        sha.Begin();
        sha.Add(reinterpret_cast<const uint8_t*>(m_text.data()), m_text.size());
        std::string hex;
        // Each byte becomes two lowercase hex digits, high nibble first: 0x3f gives "3f".
        for (const uint8_t byte : sha.Finish()) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 0x0F];
        }
        return hex;
    }

    const std::string& Text() const { return m_text; }

private:
    CStreamCheck m_plain;
    CStreamCheck m_strict;
    std::string m_text;
};

const PinnedVerdicts* PinnedForTheseRules()
{
    // The first row whose rules equals kVerdictRules wins. Without one the result is nullptr,
    // which ExpectPinned turns into a failure.
    for (const PinnedVerdicts& pinned : kPinnedVerdicts)
        if (pinned.rules == kVerdictRules)
            return &pinned;
    return nullptr;
}

// Compares with the digest pinned for the current rules number, and says what
// to do when they differ.
void ExpectPinned(const std::string& what, const std::string& digest, const char* PinnedVerdicts::*field,
                  const std::string& lines)
{
    const PinnedVerdicts* pinned = PinnedForTheseRules();
    ASSERT_NE(pinned, nullptr) << "no verdicts pinned for rules " << kVerdictRules
                               << ": add a row to kPinnedVerdicts with " << what << " " << digest;
    if (std::string(pinned->libFlac) != FLAC__VERSION_STRING)
        GTEST_SKIP() << "pinned under libFLAC " << pinned->libFlac << ", built with " << FLAC__VERSION_STRING
                     << ": the record never carries a verdict across library versions";
    // The member pointer chooses which pinned column, corpus or testbench, this digest is held to.
    EXPECT_EQ(digest, pinned->*field) << "the verdicts over the " << what << " changed under rules " << kVerdictRules
                                      << ": raise kVerdictRules and pin the new digest beside it. Verdicts now:\n"
                                      << lines;
}

TEST(VerdictRules, SeededDamageGivesThePinnedVerdicts)
{
    TempDir dir;
    VerdictLines lines;
    for (const fixtures::DamagedFile& damaged : fixtures::SeededDamage(kSeed, kEditsPerImage)) {
        // Every damaged image overwrites the same path. The line records the damage's name rather
        // than the path, so the text does not depend on the temporary directory.
        const std::filesystem::path path = dir / "file.flac";
        fixtures::WriteFile(path, damaged.bytes);
        lines.Add(damaged.name, path);
    }
    ExpectPinned("seeded corpus", lines.Digest(), &PinnedVerdicts::corpus, lines.Text());
}

TEST(VerdictRules, TestbenchGivesThePinnedVerdicts)
{
    if (!std::filesystem::is_directory(kTestbench))
        MISSING_SHARED_MATERIAL() << "testbench not present at " << kTestbench;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kTestbench))
        if (entry.is_regular_file() && entry.path().extension() == ".flac")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    VerdictLines lines;
    for (const auto& file : files)
        lines.Add(std::filesystem::relative(file, kTestbench).string(), file);
    ExpectPinned("testbench", lines.Digest(), &PinnedVerdicts::testbench, lines.Text());
}

} // namespace
