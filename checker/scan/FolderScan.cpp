#include "FolderScan.h"

#include "run/FileQueue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr char kSeparator = '/';

using FolderId = std::pair<dev_t, ino_t>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

bool IsFolder(const std::string& path, const dirent* entry)
{
    // d_type spares a stat per file; links and file systems that do not fill
    // it in are asked, and a link to a folder counts as a folder.
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
        return false;
    struct stat info { };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `descent` holds the folders from the scan's root down to this one, so a link
// back into its own tree is not followed a second time.
void ScanTree(FileQueue& queue, const std::string& folder, std::vector<FolderId>& descent)
{
    struct stat info { };
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    const FolderId id{info.st_dev, info.st_ino};
    if (std::find(descent.begin(), descent.end(), id) != descent.end())
        return;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir)
        return;
    descent.push_back(id);

    std::string prefix = folder;
    if (prefix.back() != kSeparator)
        prefix += kSeparator;
    while (const dirent* entry = readdir(dir.get())) {
        std::string path = prefix + entry->d_name;
        if (IsFolder(path, entry)) {
            if (entry->d_name[0] != '.')
                ScanTree(queue, path, descent);
        } else if (IsFlacName(path)) {
            AddToQueue(queue, path);
        }
    }
    descent.pop_back();
}

bool EqualsIgnoringCase(const std::string& text, const char* lower)
{
    const size_t length = std::strlen(lower);
    if (text.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

void ScanFolder(FileQueue& queue, std::string folder)
{
    if (folder.empty())
        return;
    std::vector<FolderId> descent;
    ScanTree(queue, folder, descent);
}

int IsFlacName(std::string path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return 0;
    const std::string extension = path.substr(dot + 1);
    return EqualsIgnoringCase(extension, "flac") || EqualsIgnoringCase(extension, "fla") ? 1 : 0;
}

void AddToQueue(FileQueue& queue, const std::string& path)
{
    queue.Append(path);
}
