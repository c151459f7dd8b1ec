#include "LetGoCommand.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "RecordOpening.h"
#include "StopSignals.h"
#include "Version.h"
#include "check/StreamCheck.h"
#include "fixity/FixityRules.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/RecordPath.h"
#include "run/LogEscape.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace {

std::string Quoted(std::string_view path)
{
    std::string text = "'";
    AppendShownPath(text, path);
    return text + "'";
}

// The first thing below `root` that is not a folder, or `root` itself when it
// is no folder; none below a folder of folders, or where nothing is.
// `error` is set when a folder on the way cannot be read.
std::optional<std::string> FirstFileBelow(const std::string& root, std::error_code& error)
{
    struct stat info { };
    if (lstat(root.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode))
        return root;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        // A link is a file here, whatever it points to: it is not followed.
        if (!entry->is_directory(error) || entry->is_symlink(error))
            return entry->path().string();
    }
    return std::nullopt;
}

} // namespace

void LetRootGo(const std::string& dbPath, const std::string& root, const std::string& machine,
               const std::string& options, ExitStatus& status)
{
    std::error_code error;
    if (const std::optional<std::string> file = FirstFileBelow(root, error)) {
        Say("vellark-cli: --let-go lets nothing go while a file lies below " + Quoted(root) + ": " + Quoted(*file)
            + "\n");
        status.Trouble();
        return;
    }
    if (error) {
        Complain("cannot access", root, error.value());
        status.Trouble();
        return;
    }
    int resolveError = ENOENT;
    struct stat info { };
    const std::optional<std::string> recorded
        = stat(root.c_str(), &info) == 0 ? CanonicalFolder(root, resolveError) : RecordPathOfGone(root);
    if (!recorded) {
        Complain("cannot access", root, resolveError);
        status.Trouble();
        return;
    }
    try {
        const std::string name = machine.empty() ? HostName() : machine;
        const std::unique_ptr<FixityStore> store
            = OpenFixityStore(dbPath, RecordOptions([] { return Stopping(); }, name));
        RunRecord run = RunOfThisHost(name, options);
        run.roots = {*recorded};
        run.kind = kLetGoRun;
        // Another host's machine in a shared record is not this host's to let go.
        if (const std::optional<std::string> other = OtherHostOfMachine(*store, dbPath, run.machine, run.hostId))
            throw FixityStoreError(FixityStoreError::Kind::Failed,
                                   MachineOfAnotherHost(run.machine, *other)
                                       + ": name this host's own machine with --machine");
        store->BeginRun(run);
        // Kept whole before any is saved: a server streams a read to its end
        // before it takes a write.
        std::vector<FileState> kept;
        store->ReadStatesUnder(*recorded, [&](FileState& state) {
            if (!LetGo(state))
                kept.push_back(std::move(state));
        });
        const std::string rules = CStreamCheck::RulesVersion();
        for (const FileState& state : kept) {
            CheckRecord letGo;
            letGo.path = state.latest.path;
            letGo.forgotten = true;
            letGo.checkedAt = UtcNow();
            letGo.version = VELLARK_VERSION;
            letGo.rules = rules;
            store->Save(Advance(state, letGo), EntryOf(letGo));
        }
        RunRecord::Outcome outcome;
        outcome.missing = kept.size();
        outcome.exitStatus = kept.empty() ? 1 : 0;
        store->EndRun(UtcNow(), outcome);
        store->Close();
        if (kept.empty()) {
            Say("vellark-cli: no recorded file below " + Quoted(root) + " to let go\n");
            status.Fail();
            return;
        }
        Say("vellark-cli: " + std::to_string(kept.size()) + (kept.size() == 1 ? " recorded file" : " recorded files")
            + " below " + Quoted(root) + " let go\n");
    } catch (const FixityStoreError& failure) {
        ComplainOfRecord(dbPath, failure.what());
        status.Trouble();
    }
}
