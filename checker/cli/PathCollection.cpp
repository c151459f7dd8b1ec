#include "PathCollection.h"

#include "ConsoleOutput.h"
#include "StopSignals.h"
#include "run/FileQueue.h"
#include "scan/FolderScan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A scan holds a descriptor per folder level; deep trees need more than the
// usual soft limit, and the hard limit is ours to take.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// (A stop landing in the instant between the look at the flag and the call
// leaves the call waiting; a second stop ends the program.)
ListRead ReadList(const char* name, char separator, bool inputOpen, std::vector<std::string>& paths)
{
    const bool standardInput = std::strcmp(name, "-") == 0;
    if (standardInput && !inputOpen)
        return {ListRead::Failed, EBADF}; // what stands in for it is no list
    if (Stopping())
        return {ListRead::Stopped};
    int fd = STDIN_FILENO;
    while (!standardInput && (fd = open(name, O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != EINTR)
            return {ListRead::Failed, errno};
        if (Stopping())
            return {ListRead::Stopped};
    }
    ListRead result;
    std::vector<char> buffer(size_t{1} << 16);
    std::string entry;
    for (;;) {
        if (Stopping()) {
            result = {ListRead::Stopped};
            break;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = {ListRead::Failed, errno};
            break;
        }
        if (got == 0) {
            if (!entry.empty())
                paths.push_back(std::move(entry));
            break;
        }
        const char* data = buffer.data();
        const char* const end = data + got;
        // No path holds a NUL byte: it is a list written for -0, and its first
        // entry would be taken for all of it.
        if (separator != '\0' && std::memchr(data, '\0', static_cast<size_t>(got))) {
            result = {ListRead::HoldsNul};
            break;
        }
        for (const char* cut;
             (cut = static_cast<const char*>(std::memchr(data, separator, static_cast<size_t>(end - data))));
             data = cut + 1) {
            entry.append(data, cut);
            if (!entry.empty())
                paths.push_back(entry);
            entry.clear();
        }
        entry.append(data, end);
    }
    if (!standardInput)
        close(fd);
    return result;
}

bool ReadLists(const std::vector<const char*>& lists, char separator, bool inputOpen, std::vector<std::string>& paths)
{
    for (const char* list : lists) {
        const ListRead read = ReadList(list, separator, inputOpen, paths);
        if (read.end == ListRead::Stopped)
            break;
        if (read.end == ListRead::HoldsNul) {
            Complain("the list", list, " holds a NUL byte; NUL-separated lists need -0");
            return false;
        }
        if (read.end == ListRead::Failed) {
            Complain("cannot read the list", list, read.error);
            return false;
        }
    }
    return true;
}

QueuedPaths QueueNamedPaths(FileQueue& queue, const std::vector<std::string>& paths)
{
    RaiseDescriptorLimit();
    QueuedPaths queued;
    const ScanStopped stopped = [] { return Stopping(); };
    for (const std::string& path : paths) {
        if (Stopping())
            break;
        NamedPath& named = queued.named.emplace_back();
        named.path = path;
        named.first = queue.Count();
        const UnreadableFolder unreadable = [&](const std::string& folder, int error) {
            ++queued.unreadableFolders;
            named.unreadable.push_back(folder);
            Complain("cannot read folder", folder, error);
        };
        // Told, not counted: the file keeps the one line of its first place.
        const AlreadyQueued already = [](const std::string& file) { Complain("already queued:", file, ""); };
        struct stat info { };
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            named.folder = true;
            named.scannedToEnd = ScanFolder(queue, path, unreadable, stopped, already);
        } else if (!QueueOnce(queue, path)) { // named by the user: tested whatever its name
            already(path);
        }
        named.end = queue.Count();
    }
    return queued;
}
