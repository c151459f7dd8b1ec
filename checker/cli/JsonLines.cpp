#include "JsonLines.h"

#include "check/StreamCheck.h"
#include "run/LogEscape.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json; // keys in the order written

const char* VerdictName(FileOutcome outcome)
{
    switch (outcome) {
    case FileOutcome::Passed:
        return "ok";
    case FileOutcome::Failed:
        return "failed";
    case FileOutcome::Stopped:
        break;
    }
    return "stopped";
}

} // namespace

std::string ReadablePath(std::string_view path)
{
    std::string logged;
    AppendEscapedForLog(logged, path);
    return EscapeForLogBox(logged);
}

std::string Base64(std::string_view bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (left > 1)
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[at + 2]);
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        text += left > 2 ? kDigits[group & 63] : '=';
    }
    return text;
}

std::string OpenErrorText(int openError)
{
    if (openError == CStreamCheck::kNotRegularFile)
        return "not a regular file";
    return std::strerror(openError);
}

std::string FileJson(const OrderedRun::Result& result, size_t count, std::string_view path, bool strict)
{
    Json object;
    object["type"] = "file";
    object["index"] = result.index;
    object["count"] = count;
    if (IsValidUtf8(path)) {
        object["path"] = std::string(path);
    } else {
        object["path"] = ReadablePath(path);
        object["path_bytes"] = Base64(path);
    }
    object["verdict"] = VerdictName(result.outcome);
    object["error"] = result.outcome == FileOutcome::Failed ? Json(result.verdict) : Json(nullptr);
    const std::optional<double> seconds = result.ErrorSeconds();
    object["position_seconds"] = seconds ? Json(*seconds) : Json(nullptr);
    object["samples_decoded"] = result.samplesDecoded;
    object["os_error"] = result.openError != 0 ? Json(OpenErrorText(result.openError)) : Json(nullptr);
    if (strict) {
        // A pass without a signature is still a pass; only its log text says so.
        const bool passed = result.outcome == FileOutcome::Passed;
        object["md5"] = !passed ? Json(nullptr) : Json(result.md5Stated ? "verified" : "unstated");
    }
    return object.dump();
}

std::string SummaryJson(size_t files, size_t count, const std::vector<size_t>& failed, size_t unreadableFolders)
{
    Json object;
    object["type"] = "summary";
    object["files"] = files;
    object["count"] = count;
    object["errors"] = failed.size();
    object["failed"] = failed;
    object["unreadable_folders"] = unreadableFolders;
    return object.dump();
}
