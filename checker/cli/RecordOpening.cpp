/*
 * Opens the fixity record for the command line and ties its rows to one machine. RecordOptions
 * builds the store's options: a stop callback with its wake descriptor, the machine name, and
 * test-only waits read from the environment. OpenRecordToRead uses those options read-only for
 * reports. When IsServerRecord holds for the location, ReadsRowsOfMachine, RunsOfMachine and
 * OtherHostOfMachine narrow the runs to one machine name, which defaults to HostName, and compare
 * the newest run's host id with this host's. HostName, UserName and HostIdentity fill
 * RunOfThisHost's row, and every complaint goes through RecordComplaintText, which takes any
 * password out of the location.
 */
#include "RecordOpening.h"

#include "CliOptions.h"
#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "StopSignals.h"
#include "Version.h"
#include "fixity/OpenFixityStore.h"
#include "run/LogEscape.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

FixityStore::Options RecordOptions(const std::function<bool()>& stopped, const std::string& machine)
{
    FixityStore::Options options;
    options.stopped = stopped;
    // The wake descriptor is fetched only when there is a stop to wait on, so OpenRecordToRead,
    // which passes none, gets none.
    if (stopped)
        options.stopDescriptor = StopWakeDescriptor();
    options.machine = machine;
    // For the tests only: a run that waits 30 s for a busy database, or for a
    // server that went silent, is slow to test.
    if (const char* wait = std::getenv("VELLARK_TEST_DB_WAIT_MS"))
        options.busyTimeout = std::chrono::milliseconds(std::atoll(wait));
    // atoll reads leading digits: "250" gives a 250 ms wait, and a value with no digits gives 0.
    if (const char* wait = std::getenv("VELLARK_TEST_SERVER_WAIT_MS"))
        options.serverSilence = std::chrono::milliseconds(std::atoll(wait));
    return options;
}

std::unique_ptr<FixityStore> OpenRecordToRead(const std::string& dbPath, const std::string& machine)
{
    // A report of no record is no reason to make one.
    if (struct stat info{}; !IsServerRecord(dbPath) && stat(dbPath.c_str(), &info) != 0) {
        // The stat runs only for a record that IsServerRecord does not claim, and its errno is
        // what Complain is given.
        Complain("database", dbPath, errno);
        return nullptr;
    }
    try {
        // There is no stop callback, so RecordOptions sets no stop descriptor; an empty machine
        // becomes this host's name.
        FixityStore::Options options = RecordOptions(nullptr, machine.empty() ? HostName() : machine);
        options.readOnly = true;
        return OpenFixityStore(dbPath, options);
    } catch (const FixityStoreError& error) {
        ComplainOfRecord(dbPath, error.what());
        return nullptr;
    }
}

std::string RecordComplaintText(const std::string& location, const std::string& text)
{
    // A text that starts with ':' joins the location with no space and any other text gets one, so
    // "holds no rows" reads "'loc' holds no rows" while ": busy" reads "'loc': busy".
    return ComplaintText("database", WithoutPassword(location), (text.starts_with(":") ? text : " " + text).c_str());
}

void ComplainOfRecord(const std::string& location, const std::string& text)
{
    Say(RecordComplaintText(location, text));
}

namespace {

// Quotes a name through AppendShownPath, so a name read from a record shows as a path does,
// whatever bytes it holds.
std::string Quoted(std::string_view text)
{
    std::string quoted = "'";
    AppendShownPath(quoted, text);
    return quoted + "'";
}

} // namespace

bool ReadsRowsOfMachine(const FixityStore& store, const std::string& dbPath, const std::string& machine,
                        ExitStatus& status)
{
    // A one-machine record is read whole, without looking at its runs.
    if (!IsServerRecord(dbPath))
        return true;
    const std::string name = machine.empty() ? HostName() : machine;
    std::set<std::string> machines;
    for (const RunRecord& run : store.Runs())
        machines.insert(run.machine.empty() ? run.host : run.machine);
    if (machines.contains(name)) {
        Say("vellark-cli: machine " + Quoted(name) + " of the shared record\n");
        return true;
    }
    std::string held;
    for (const std::string& other : machines)
        held += (held.empty() ? "" : ", ") + Quoted(other);
    ComplainOfRecord(dbPath,
                     "holds no rows of machine " + Quoted(name)
                         + "; its machines: " + (held.empty() ? std::string("none") : held));
    status.Fail();
    return false;
}

// Takes the runs by value and returns them filtered, or returns them unchanged for a one-machine
// record.
std::vector<RunRecord> RunsOfMachine(std::vector<RunRecord> runs, const std::string& dbPath, const std::string& machine)
{
    if (IsServerRecord(dbPath)) {
        const std::string name = machine.empty() ? HostName() : machine;
        std::erase_if(runs,
                      [&](const RunRecord& run) { return (run.machine.empty() ? run.host : run.machine) != name; });
    }
    return runs;
}

std::string HostName()
{
    // A name of HOST_NAME_MAX bytes needs its terminator's byte as well.
    char name[HOST_NAME_MAX + 1] = {};
    // When gethostname fails, the name is the word "unknown".
    if (gethostname(name, sizeof name) != 0)
        return "unknown";
    // gethostname need not terminate a name it cut short, so the last byte is set here.
    name[HOST_NAME_MAX] = '\0';
    return name;
}

std::string HostIdentity()
{
    std::string id;
    // Mode "re" opens the file close-on-exec; only the first line is read, at most 127 bytes of
    // it.
    if (FILE* file = std::fopen("/etc/machine-id", "re")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, file))
            id = line;
        std::fclose(file);
    }
    // Trailing newlines and spaces are trimmed; an id that is empty or unreadable falls back to
    // the host name.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id.empty() ? HostName() : id;
}

std::optional<std::string> OtherHostOfMachine(const FixityStore& store, const std::string& dbPath,
                                              const std::string& machine, const std::string& hostId)
{
    if (!IsServerRecord(dbPath))
        return std::nullopt;
    const std::vector<RunRecord> runs = RunsOfMachine(store.Runs(), dbPath, machine);
    // Only the newest run of the machine counts, the last one as Runs lists it; a run without a
    // host id gives no objection.
    if (runs.empty() || runs.back().hostId.empty() || runs.back().hostId == hostId)
        return std::nullopt;
    return runs.back().host;
}

std::string QuotedName(std::string_view name)
{
    return Quoted(name);
}

std::string UserName()
{
    // The effective uid is used, so the name is the one the process acts as; a uid with no passwd
    // entry shows as its number.
    const uid_t uid = geteuid();
    if (const passwd* entry = getpwuid(uid); entry && entry->pw_name)
        return entry->pw_name;
    return std::to_string(uid);
}

RunRecord RunOfThisHost(const std::string& machine, const std::string& options)
{
    RunRecord run;
    run.startedAt = UtcNow();
    run.host = HostName();
    // An empty machine takes the host name, which matches HostName's default in the readers above.
    run.machine = machine.empty() ? run.host : machine;
    run.user = UserName();
    run.version = VELLARK_VERSION;
    run.options = options;
    run.hostId = HostIdentity();
    return run;
}

std::string MachineOfAnotherHost(const std::string& machine, const std::string& otherHost)
{
    return "holds machine " + QuotedName(machine) + ", last run by host " + QuotedName(otherHost) + ", not this one";
}
