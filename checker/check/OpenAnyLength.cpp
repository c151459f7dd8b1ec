#include "OpenAnyLength.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes a descriptor without disturbing the errno a failure left.
void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

} // namespace

int OpenAnyLength(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags);
    if (fd >= 0 || errno != ENAMETOOLONG)
        return fd;

    // The folders on the way are only passed through: O_PATH needs no read
    // permission, just as a plain open needs only search permission on them.
    constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int base = AT_FDCWD;
    size_t start = 0;
    if (path[0] == '/') {
        base = open("/", kFolderFlags);
        if (base < 0)
            return -1;
        start = path.find_first_not_of('/');
        if (start == std::string::npos)
            start = path.size();
    }
    while (path.size() - start >= PATH_MAX) {
        // The longest run of whole components that the kernel still takes.
        const size_t cut = path.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= start) {
            // A single component this long can name nothing.
            if (base != AT_FDCWD)
                CloseKeepingErrno(base);
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next = openat(base, path.substr(start, cut - start).c_str(), kFolderFlags);
        if (base != AT_FDCWD)
            CloseKeepingErrno(base);
        if (next < 0)
            return -1;
        base = next;
        start = path.find_first_not_of('/', cut);
        if (start == std::string::npos)
            start = path.size();
    }
    // A trailing slash stays on the last piece, so a file named with one is
    // refused as it would be by a plain open.
    const std::string rest = start < path.size() ? path.substr(start) : std::string(".");
    const int file = openat(base, rest.c_str(), flags);
    if (base != AT_FDCWD)
        CloseKeepingErrno(base);
    return file;
}
