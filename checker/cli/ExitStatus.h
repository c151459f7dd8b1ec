#pragma once

// vellark-cli's exit statuses, as its usage text and man page tell them.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutputLost = 2;
constexpr int kExitSignalBase = 128;
