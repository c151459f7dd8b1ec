#include "RecordOpening.h"

#include "CliOptions.h"
#include "ConsoleOutput.h"
#include "fixity/OpenFixityStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

FixityStore::Options RecordOptions(const std::function<bool()>& stopped, const std::string& machine)
{
    FixityStore::Options options;
    options.stopped = stopped;
    options.machine = machine;
    // For the tests only: a run that waits 30 s for a busy database is slow to test.
    if (const char* wait = std::getenv("VELLARK_TEST_DB_WAIT_MS"))
        options.busyTimeout = std::chrono::milliseconds(std::atoll(wait));
    return options;
}

std::unique_ptr<FixityStore> OpenRecordToRead(const std::string& dbPath, const std::string& machine)
{
    // A report of no record is no reason to make one.
    if (struct stat info{}; !IsServerRecord(dbPath) && stat(dbPath.c_str(), &info) != 0) {
        Complain("database", dbPath, errno);
        return nullptr;
    }
    try {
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
    return ComplaintText("database", WithoutPassword(location), (text.starts_with(":") ? text : " " + text).c_str());
}

void ComplainOfRecord(const std::string& location, const std::string& text)
{
    Say(RecordComplaintText(location, text));
}

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}
