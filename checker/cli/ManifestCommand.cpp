#include "ManifestCommand.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "RecordOpening.h"
#include "fixity/FixityRules.h"
#include "fixity/FixityStore.h"
#include "fixity/Manifest.h"
#include "fixity/RecordPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace {

// The recorded form of a path named for the manifest; a folder that is gone
// (an unmounted disk) still has its record.
std::optional<std::string> Recorded(const std::string& path, int& error)
{
    struct stat info { };
    if (stat(path.c_str(), &info) != 0)
        return RecordPathOfGone(path);
    return S_ISDIR(info.st_mode) ? CanonicalFolder(path, error) : RecordPathOfFile(path, error);
}

} // namespace

void PrintManifest(const std::string& dbPath, const std::vector<std::string>& paths, const char* root,
                   const std::string& machine, Output& output, ExitStatus& status)
{
    std::optional<std::string> top;
    if (root) {
        int error = 0;
        if (!(top = CanonicalFolder(root, error))) {
            Complain("cannot access", root, error);
            status.Trouble();
            return;
        }
    }
    const std::unique_ptr<FixityStore> store = OpenRecordToRead(dbPath, machine);
    if (!store) {
        status.Trouble();
        return;
    }
    // Lines go out in blocks: a manifest of millions of lines is not a write each.
    constexpr size_t kBlock = 64 * 1024;
    std::string lines;
    const auto flush = [&] {
        if (!lines.empty())
            output.Write(lines);
        lines.clear();
    };
    try {
        if (!ReadsRowsOfMachine(*store, dbPath, machine, status)) {
            store->Close();
            output.Close();
            return;
        }
        for (const std::string& path : paths) {
            int error = ENOENT;
            const std::optional<std::string> recorded = Recorded(path, error);
            if (!recorded) {
                Complain("cannot access", path, error);
                status.Fail();
                continue;
            }
            // Streamed: a manifest of millions of files holds one state at a time.
            store->ReadStatesUnder(*recorded, [&](const FileState& file) {
                if (LetGo(file))
                    return; // let go, or moved: its new path has its bytes
                const std::string& name = file.latest.path;
                if (!file.accepted) {
                    Complain("never passed a check, left out of the manifest:", name, "");
                    status.Fail();
                    return;
                }
                if (top && (!IsUnder(name, *top) || name.size() == top->size())) {
                    Complain("outside --manifest-root, left out of the manifest:", name, "");
                    status.Fail();
                    return;
                }
                const std::string_view written
                    = top ? std::string_view(name).substr(*top == "/" ? 1 : top->size() + 1) : std::string_view(name);
                lines += ManifestLine(file.accepted->sha256, written);
                if (lines.size() >= kBlock)
                    flush();
            });
        }
        store->Close();
    } catch (const FixityStoreError& error) {
        flush();
        ComplainOfRecord(dbPath, error.what());
        output.Close();
        status.Trouble();
        return;
    }
    flush();
    output.Close();
    output.Account(status);
}
