#include "FolderScan.h"

#include "NameOrder.h"

#include "run/FileQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr char kSeparator = '/';

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    size_t operator()(const FolderId& id) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 0x9E3779B97F4A7C15u
                                     ^ static_cast<uint64_t>(id.device));
    }
};

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

struct Entry {
    std::string name;
    unsigned char type; // d_type
};

// A folder being walked. Its descriptor stays open while anything below it is
// walked, so every child is opened relative to it and no path text is ever
// resolved again: a file is found at any depth, whatever the length of its path.
// Its entries are read in one go, so a level costs one descriptor and its names.
struct Level {
    Descriptor fd;
    FolderId id;
    std::vector<Entry> entries;
    size_t next = 0;
    size_t prefixLength = 0; // the folder's path text with its separator
    std::string resolved;    // the folder's resolved path with its separator
};

enum class Kind { Folder, RegularFile, Other, Unknown };

bool IsFlacExtension(std::string_view path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view extension = path.substr(dot + 1);
    auto equalsIgnoringCase = [&](std::string_view lower) {
        if (extension.size() != lower.size())
            return false;
        for (size_t i = 0; i < lower.size(); ++i) {
            char c = extension[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i])
                return false;
        }
        return true;
    };
    return equalsIgnoringCase("flac") || equalsIgnoringCase("fla");
}

Kind KindOf(int folderFd, const Entry& entry)
{
    // d_type spares a stat where it is certain; a link is judged by what it
    // leads to, and a file system that leaves d_type unknown is asked.
    switch (entry.type) {
    case DT_DIR:
        return Kind::Folder;
    case DT_REG:
        return Kind::RegularFile;
    case DT_LNK:
    case DT_UNKNOWN:
        break;
    default:
        return Kind::Other; // FIFOs, devices and sockets would block or never end
    }
    struct stat info { };
    if (fstatat(folderFd, entry.name.c_str(), &info, 0) != 0)
        return Kind::Unknown;
    if (S_ISDIR(info.st_mode))
        return Kind::Folder;
    return S_ISREG(info.st_mode) ? Kind::RegularFile : Kind::Other;
}

class Walk {
public:
    Walk(FileQueue& queue, const UnreadableFolder& unreadable, const ScanStopped& stopped, const AlreadyQueued& already)
        : m_queue(queue)
        , m_unreadable(unreadable)
        , m_stopped(stopped)
        , m_already(already)
    {
    }

    // False when stopped before the end.
    bool Run(const std::string& folder)
    {
        m_path = folder;
        Enter(AT_FDCWD, folder.c_str(), ResolvedPath(folder));
        while (!m_levels.empty()) {
            if (Stopped())
                return false;
            Level& level = m_levels.back();
            if (level.next == level.entries.size()) {
                m_descent.erase(level.id);
                m_levels.pop_back();
                continue;
            }
            const Entry& entry = level.entries[level.next++];
            m_path.resize(level.prefixLength);
            m_path += entry.name;
            switch (KindOf(level.fd.Get(), entry)) {
            case Kind::Folder:
                if (ScanEntersFolder(entry.name))
                    Enter(level.fd.Get(), entry.name.c_str(), ResolvedEntry(level, entry)); // may move `level`
                break;
            case Kind::RegularFile:
            case Kind::Unknown: // the open fails and tells why in the file's line
                if (IsFlacExtension(entry.name)
                    && m_queue.AppendOnce(m_path, ResolvedEntry(level, entry)) == FileQueue::Appended::AlreadyQueued
                    && m_already)
                    m_already(m_path);
                break;
            case Kind::Other:
                break;
            }
        }
        return !Stopped();
    }

private:
    // The entry in hand's resolved path. Only a link, or an entry of a file
    // system that does not say, is resolved by the system; any other is its
    // folder's resolved path and its name, so a scan costs no more calls.
    std::string ResolvedEntry(const Level& level, const Entry& entry) const
    {
        if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
            char resolved[PATH_MAX];
            if (realpath(m_path.c_str(), resolved))
                return resolved;
        }
        return level.resolved + entry.name;
    }

    // Opens the folder m_path names, `name` relative to `parentFd`, and lists it.
    void Enter(int parentFd, const char* name, std::string resolved)
    {
        Descriptor fd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Get() < 0)
            return Unreadable(errno);
        struct stat info { };
        if (fstat(fd.Get(), &info) != 0)
            return Unreadable(errno);
        const FolderId id{info.st_dev, info.st_ino};
        if (m_descent.contains(id))
            return; // a link back into the walk: already being listed

        // The listing gets a descriptor of its own, as closing it closes that.
        const int listFd = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
        if (listFd < 0)
            return Unreadable(errno);
        DIR* dir = fdopendir(listFd);
        if (!dir) {
            const int error = errno;
            close(listFd);
            return Unreadable(error);
        }
        std::vector<Entry> entries;
        int error = 0;
        for (;;) {
            // A folder of millions of entries is listed at length too.
            if (entries.size() % 4096 == 4095 && Stopped())
                break;
            errno = 0;
            const dirent* entry = readdir(dir);
            if (!entry) {
                error = errno;
                break;
            }
            const std::string_view entryName = entry->d_name;
            if (entryName != "." && entryName != "..")
                entries.push_back({std::string(entryName), entry->d_type});
        }
        closedir(dir);
        if (error != 0)
            Unreadable(error); // what was listed before the failure is still walked
        // One folder's names at a time: the order is the same on every file
        // system, and the sort never holds more than one listing.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return NaturalNameLess(a.name, b.name); });

        if (m_path.back() != kSeparator)
            m_path += kSeparator;
        if (resolved.empty() || resolved.back() != kSeparator)
            resolved += kSeparator;
        m_descent.insert(id);
        m_levels.push_back({std::move(fd), id, std::move(entries), 0, m_path.size(), std::move(resolved)});
    }

    bool Stopped() const { return m_stopped && m_stopped(); }

    void Unreadable(int error)
    {
        if (m_unreadable)
            m_unreadable(m_path, error);
    }

    FileQueue& m_queue;
    const UnreadableFolder& m_unreadable;
    const ScanStopped& m_stopped;
    const AlreadyQueued& m_already;
    std::string m_path; // full path text of the folder or entry in hand
    std::vector<Level> m_levels;
    std::unordered_set<FolderId, FolderIdHash> m_descent;
};

} // namespace

bool ScanFolder(FileQueue& queue, std::string folder, const UnreadableFolder& unreadable, const ScanStopped& stopped,
                const AlreadyQueued& already)
{
    if (folder.empty())
        return true;
    return Walk(queue, unreadable, stopped, already).Run(folder);
}

int IsFlacName(std::string path)
{
    return IsFlacExtension(path) ? 1 : 0;
}

std::string ResolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool QueueOnce(FileQueue& queue, const std::string& path)
{
    return queue.AppendOnce(path, ResolvedPath(path)) != FileQueue::Appended::AlreadyQueued;
}

bool ScanEntersFolder(std::string_view name)
{
    return !name.empty() && name[0] != '.';
}

bool ScanWouldQueue(std::string_view relative)
{
    for (size_t start = 0;;) {
        const size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            return IsFlacExtension(relative.substr(start));
        // An empty name is a doubled separator, no folder.
        if (slash > start && !ScanEntersFolder(relative.substr(start, slash - start)))
            return false;
        start = slash + 1;
    }
}
