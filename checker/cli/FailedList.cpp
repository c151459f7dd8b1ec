/*
 * Writes the content to a temporary file in the target's folder, gives it the user's usual mode,
 * flushes it to disk and renames it over the path. Returns 0 or an errno, and removes the
 * temporary file on failure.
 */
#include "FailedList.h"

#include "ConsoleOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

int WriteFailedList(const std::string& path, std::string_view content)
{
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash ("a/b" gives "a/"); a bare name gives "", the current folder.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string temporary = folder + ".vellark-failed-XXXXXX";
    // mkostemp replaces the XXXXXX in place, so it needs a writable, NUL-ended buffer.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    temporary = name.data();
    // mkstemp makes it 0600; the list is an ordinary file of the user's.
    const mode_t mask = umask(0);
    // The umask can only be read by setting it, so the old one is put back at once.
    umask(mask);
    int error = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (error == 0)
        error = WriteAll(fd, content);
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    // A close interrupted by a signal is not counted as a failure.
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}
