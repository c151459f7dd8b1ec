#include "testsupport/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <errno.h>
#include <stdlib.h>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // TMPDIR is taken as given, unchecked, so that a place that cannot hold
    // the folder fails here with mkdtemp's own reason.
    const char* base = std::getenv("TMPDIR");
    const fs::path parent = base != nullptr && *base != '\0' ? base : "/tmp";
    // Named after the test program, so that a folder left behind tells whose it is.
    std::string pattern = (parent / (std::string(program_invocation_short_name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    m_path = pattern;
    fs::permissions(m_path, fs::perms::all);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}
