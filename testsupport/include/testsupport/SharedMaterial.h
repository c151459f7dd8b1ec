#pragma once

#include <gtest/gtest.h>

// Test material that lives beside the repository in ../shared (the FLAC
// testbench, the code page tables) is missing on a plain clone, where its tests
// skip. CI builds with VELLARK_REQUIRE_SHARED, and there a missing folder fails
// the test: a skip would hide that the tests never ran.
//     if (!present)
//         MISSING_SHARED_MATERIAL() << "testbench not present at " << folder;
#if VELLARK_REQUIRE_SHARED
#define MISSING_SHARED_MATERIAL() GTEST_FAIL()
#else
#define MISSING_SHARED_MATERIAL() GTEST_SKIP()
#endif
