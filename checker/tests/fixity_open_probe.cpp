// Opens a fixity database as a second run would and tells how it went:
//   fixity_open_probe DB TIMEOUT_MS
// exits 0 when it opened (and closed it again), 10 + the error's kind when refused,
// printing the error's text on standard error.
#include "fixity/FixityStore.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    FixityStore::Options options;
    options.busyTimeout = std::chrono::milliseconds(std::atoll(argv[2]));
    try {
        FixityStore store(argv[1], options);
        store.Close();
    } catch (const FixityStoreError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 10 + static_cast<int>(error.kind());
    }
    return 0;
}
