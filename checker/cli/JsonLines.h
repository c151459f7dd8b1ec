#pragma once

#include "run/LogEscape.h"
#include "run/OrderedRun.h"

#include <cstddef>
#include <string>
#include <string_view>

// The objects of `--format=jsonl`, one line each, without the line end.

// One file's object: its place in the queue, its path, the verdict ("ok",
// "failed" or "stopped"), the error text as its log line shows it, where the
// error lies in seconds, and the samples decoded. A strict run adds "md5":
// "verified" or "unstated" for a file that passed, null for any other.
// "os_error" tells why a file could not be opened, null for any other.
std::string FileJson(const OrderedRun::Result& result, size_t count, std::string_view path, bool strict = false);

// The closing object: files started, queue count, errors, failed indexes, and
// folders that could not be read.
std::string SummaryJson(size_t files, size_t count, const std::vector<size_t>& failed, size_t unreadableFolders);

// Why a file could not be opened, in the words of the system's tools: the
// errno's text, or "not a regular file"; from OrderedRun::Result::openError.
std::string OpenErrorText(int openError);

// A path that is not valid UTF-8 cannot be a JSON string: it is shown exactly
// as the window's log box shows it (EscapeForLogBox of the log's own escapes).
std::string ReadablePath(std::string_view path);
std::string Base64(std::string_view bytes);
