#include "RecordOpening.h"

#include "ConsoleOutput.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

FixityStore::Options RecordOptions(const std::function<bool()>& stopped)
{
    FixityStore::Options options;
    options.stopped = stopped;
    // For the tests only: a run that waits 30 s for a busy database is slow to test.
    if (const char* wait = std::getenv("VELLARK_TEST_DB_WAIT_MS"))
        options.busyTimeout = std::chrono::milliseconds(std::atoll(wait));
    return options;
}

std::unique_ptr<FixityStore> OpenRecordToRead(const std::string& dbPath)
{
    // A report of no record is no reason to make one.
    if (struct stat info{}; stat(dbPath.c_str(), &info) != 0) {
        Complain("database", dbPath, errno);
        return nullptr;
    }
    try {
        FixityStore::Options options = RecordOptions(nullptr);
        options.readOnly = true;
        return std::make_unique<FixityStore>(dbPath, options);
    } catch (const FixityStoreError& error) {
        Complain("database", dbPath, (std::string(" ") + error.what()).c_str());
        return nullptr;
    }
}
