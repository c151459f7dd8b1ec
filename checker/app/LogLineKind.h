#pragma once

#include <string_view>

// What a line of the run's log is, for the log box's red and its filter. A
// file's line is "[index/count]", a tab, the path, "..." and the verdict; its
// verdict is there once text follows the "..." that ends the head (a stopped
// file keeps its line without one). Notes and the summary are no files' lines.
// The window's counts come from the run itself, never from here.
enum class LogLineKind { Other, InProgress, Passed, Failed };
LogLineKind ClassifyLogLine(std::string_view line);
// A file's line's path as the line shows it; empty for other lines.
std::string_view ShownPath(std::string_view line);
