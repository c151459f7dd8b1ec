#include "JsonLines.h"

#include "run/TestRun.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json; // keys in the order written

// Length of the valid UTF-8 sequence that begins at text[at], 0 when none does
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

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

bool IsValidUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string ReadablePath(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t at = 0; at < path.size();) {
        const size_t length = Utf8SequenceLength(path, at);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(path[at]);
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
            ++at;
        } else {
            AppendEscapedForLog(text, path.substr(at, length));
            at += length;
        }
    }
    return text;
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
    if (strict) {
        // A pass without a signature is still a pass; only its log text says so.
        const bool passed = result.outcome == FileOutcome::Passed;
        object["md5"] = !passed ? Json(nullptr) : Json(result.verdict == "OK_UNVERIFIED" ? "unstated" : "verified");
    }
    return object.dump();
}

std::string SummaryJson(size_t files, size_t count, size_t errors, const std::vector<size_t>& failed,
                        size_t unreadableFolders)
{
    Json object;
    object["type"] = "summary";
    object["files"] = files;
    object["count"] = count;
    object["errors"] = errors;
    object["failed"] = failed;
    object["unreadable_folders"] = unreadableFolders;
    return object.dump();
}
