#pragma once

#include <filesystem>
#include <string>

// A fresh folder under $TMPDIR (/tmp when that is unset), removed with
// everything in it at the end. Any user may enter and write it, as a program
// under test may run as another user (ProcessSetup::asUnprivilegedUser) and
// must still reach what the test put there. A folder that cannot be made
// throws std::system_error with the reason.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // A string, so that expected output can be built from it with +.
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
