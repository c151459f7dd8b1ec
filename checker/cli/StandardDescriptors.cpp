/*
 * Fills each closed standard descriptor, 0 to 2, with /dev/null at start, and reports whether
 * input or output was among them.
 */
#include "StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

ClosedAtStart GuardStandardDescriptors()
{
    ClosedAtStart closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closed.input = closed.input || fd == STDIN_FILENO;
        closed.output = closed.output || fd == STDOUT_FILENO;
        // Going upward, the lowest free number open returns is fd itself; any other descriptor it
        // returns is closed again.
        const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (placeholder != fd && placeholder >= 0)
            close(placeholder);
    }
    return closed;
}
