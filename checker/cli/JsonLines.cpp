/*
 * Builds the single-line JSON objects of the jsonl output and the helpers they share. These are
 * the file verdict, the missing file, the run, the check and recovery events, the oldest proof and
 * the run summary. Each builder fills an `ordered_json` in the order its keys should be read and
 * returns `dump()` without a line end. Paths go through `AddPath`, so bytes that are not UTF-8
 * keep an exact base64 copy. Times go through `Rfc3339` and digests through `HexBytes`. A value
 * that is absent is written as JSON null rather than left out, so every object of a type carries
 * the same keys.
 */
#include "JsonLines.h"

#include "JsonPath.h"
#include "Version.h"
#include "check/StreamCheck.h"
#include "run/LogEscape.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

// A path that is valid UTF-8 is written as it is; any other is written in its readable escaped
// form, with its exact bytes in base64 under the key plus "_bytes".
void AddPath(nlohmann::ordered_json& object, std::string_view path, const std::string& key)
{
    if (IsValidUtf8(path)) {
        object[key] = std::string(path);
    } else {
        object[key] = ReadablePath(path);
        object[key + "_bytes"] = Base64(path);
    }
}

namespace {

using Json = nlohmann::ordered_json; // keys in the order written

// `Stopped` falls out of the switch, so it and any value outside the three cases both give
// "stopped".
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

// High nibble first: the byte 0xA5 becomes "a5".
std::string HexBytes(const uint8_t* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string Rfc3339(int64_t seconds, std::optional<int64_t> nanoseconds)
{
    const time_t at = static_cast<time_t>(seconds);
    tm parts{};
    // A time that `gmtime_r` cannot break down gives an empty string instead of a time.
    if (!gmtime_r(&at, &parts))
        return "";
    char text[48];
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the offsets.
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string result(text, static_cast<size_t>(length));
    if (nanoseconds) {
        // Padded to nine digits, so 5 nanoseconds give ".000000005"; callers pass a value from 0
        // to 999999999.
        std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(*nanoseconds));
        result += text;
    }
    return result + "Z";
}

std::string ReadablePath(std::string_view path)
{
    std::string shown;
    AppendShownPath(shown, path);
    return shown;
}

// Standard base64 alphabet with '=' padding: every 3 input bytes give 4 characters, and the one
// byte "M" (0x4D) gives "TQ==".
std::string Base64(std::string_view bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters per started group of three: 4 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t left = bytes.size() - at;
        // Each byte is read as unsigned, so a byte above 0x7F is not sign-extended into the higher
        // bits of the group.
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

namespace {

} // namespace

std::string FileJson(const OrderedRun::Result& result, size_t count, std::string_view path, bool strict,
                     const FileRecordFacts& facts)
{
    Json object;
    object["type"] = "file";
    // `index` is the file's place in the queue and `count` the queue's length.
    object["index"] = result.index;
    object["count"] = count;
    AddPath(object, path);
    object["verdict"] = VerdictName(result.outcome);
    // Only a failed file carries error text; a passed or stopped one has null.
    object["error"] = result.outcome == FileOutcome::Failed ? Json(result.verdict) : Json(nullptr);
    const std::optional<double> seconds = result.ErrorSeconds();
    object["position_seconds"] = seconds ? Json(*seconds) : Json(nullptr);
    object["samples_decoded"] = result.facts.samplesDecoded;
    object["os_error"] = result.facts.openError != 0 ? Json(OpenErrorText(result.facts.openError)) : Json(nullptr);
    if (strict) {
        // A pass without a signature is still a pass; only its log text says so.
        const bool passed = result.outcome == FileOutcome::Passed;
        object["md5"] = !passed ? Json(nullptr) : Json(result.facts.md5Stated ? "verified" : "unstated");
    }
    if (result.facts.identity) {
        object["size"] = result.facts.identity->size;
        // Floor division: a time before 1970 keeps its nanoseconds positive.
        const int64_t ns = result.facts.identity->mtimeNs;
        // With ns = -1, the division gives 0 and the remainder -1, so seconds becomes -1 and
        // nanoseconds 999999999: "1969-12-31T23:59:59.999999999Z".
        const int64_t seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
        object["mtime"] = Rfc3339(seconds, ns - seconds * 1000000000);
    } else {
        object["size"] = nullptr;
        object["mtime"] = nullptr;
    }
    static constexpr std::array<uint8_t, 16> kNoSignature{};
    // A signature equal to `kNoSignature` is written as null, any other as hex.
    object["md5_signature"] = result.facts.md5Signature == kNoSignature
        ? Json(nullptr)
        : Json(HexBytes(result.facts.md5Signature.data(), result.facts.md5Signature.size()));
    object["checked_at"] = Rfc3339(facts.checkedAt);
    if (facts.withRecord) {
        // These keys appear only when the run keeps the fixity record.
        object["sha256"] = result.facts.sha256
            ? Json(HexBytes(result.facts.sha256->data(), result.facts.sha256->size()))
            : Json(nullptr);
        object["record"] = facts.change ? Json(std::string(ChangeWord(*facts.change))) : Json(nullptr);
        object["changed"] = facts.change == FileChange::ChangedBehindBack;
        object["touched"] = facts.touched;
        object["restored"] = facts.restored;
        object["audio_changed"] = facts.audioChanged ? Json(*facts.audioChanged) : Json(nullptr);
        // What the verdict rests on, for a file that was opened and judged.
        static constexpr const char* kProofs[] = {"decoded", "bytes", "not-read"};
        // `kProofs` is indexed by the proof's enumerator value, so its order must match the
        // enumerators' order; a stopped file, or one with no identity, has none.
        object["proof"] = result.outcome == FileOutcome::Stopped || !result.facts.identity
            ? Json(nullptr)
            : Json(kProofs[static_cast<int>(result.proof)]);
        // `moved_from` appears only for a move, in the same path form as "path".
        if (facts.change == FileChange::Moved)
            AddPath(object, facts.movedFrom, "moved_from");
    }
    return object.dump();
}

std::string MissingJson(const CheckRecord& last, bool forgotten)
{
    Json object;
    object["type"] = "missing";
    AddPath(object, last.path);
    // The time and digest are those of the file's last check, not of this run.
    object["last_checked_at"] = Rfc3339(last.checkedAt);
    object["sha256"] = last.sha256 ? Json(HexBytes(last.sha256->data(), last.sha256->size())) : Json(nullptr);
    object["forgotten"] = forgotten;
    return object.dump();
}

std::string RunJson(const RunRecord& run)
{
    Json object;
    object["type"] = "run";
    object["id"] = run.id;
    // What the run did: checked files, or only restored some or let them go.
    object["kind"] = run.kind.empty() ? "check" : run.kind;
    object["started_at"] = Rfc3339(run.startedAt);
    object["ended_at"] = run.endedAt ? Json(Rfc3339(*run.endedAt)) : Json(nullptr);
    object["machine"] = run.machine.empty() ? run.host : run.machine; // records before machines named the host
    object["share"] = run.share.empty() ? Json(nullptr) : Json(run.share);
    object["host"] = run.host;
    object["user"] = run.user;
    object["version"] = run.version;
    Json roots = Json::array();
    for (const std::string& root : run.roots) {
        Json entry;
        AddPath(entry, root);
        roots.push_back(std::move(entry));
    }
    object["roots"] = std::move(roots);
    // Options are not a path, so text that is not valid UTF-8 gets only the readable form, with no
    // "_bytes" twin.
    object["options"] = IsValidUtf8(run.options) ? run.options : ReadablePath(run.options);
    if (run.outcome) {
        const RunRecord::Outcome& o = *run.outcome;
        // A run of an earlier version kept no edited count: its changed holds the edits.
        object["outcome"] = {{"files", o.files},         {"failed", o.failed},
                             {"new", o.newFiles},        {"edited", o.edited ? Json(*o.edited) : Json(nullptr)},
                             {"changed", o.changed},     {"changed_includes_edited", !o.edited},
                             {"moved", o.moved},         {"missing", o.missing},
                             {"unchanged", o.unchanged}, {"exit", o.exitStatus},
                             {"stopped", o.stopped},     {"cut_short", o.cutShort}};
    } else {
        object["outcome"] = nullptr;
    }
    return object.dump();
}

std::string EventJson(const FileEvent& event, const RunRecord* run)
{
    Json object;
    object["type"] = "event";
    object["event_type"] = "fixity check";
    // A missing file was found so when its run ended, or, for a run that never
    // ended, when it began.
    const int64_t at = event.kind != FileEvent::Kind::Missing ? event.at
        : run                                                 ? run->endedAt.value_or(run->startedAt)
                                                              : 0;
    object["event_date_time"] = Rfc3339(at);
    switch (event.kind) {
    case FileEvent::Kind::Check:
    // A check and a proof both report pass or fail, with the error text kept only on a fail.
    case FileEvent::Kind::Proof:
        object["event_outcome"] = event.passed ? "pass" : "fail";
        object["event_outcome_detail"] = event.passed ? Json(nullptr)
            : IsValidUtf8(event.error)                ? Json(event.error)
                                                      : Json(ReadablePath(event.error));
        break;
    case FileEvent::Kind::Missing:
        object["event_outcome"] = "missing";
        object["event_outcome_detail"] = "not found at its path";
        break;
    }
    // A run id of 0 is written as null.
    object["run_id"] = event.runId != 0 ? Json(event.runId) : Json(nullptr);
    object["change"] = event.change ? Json(std::string(ChangeWord(*event.change))) : Json(nullptr);
    if (event.movedFrom)
        AddPath(object, *event.movedFrom, "moved_from");
    // Any proof other than `Bytes` is written as "decoded".
    object["proof"] = !event.proof ? Json(nullptr) : Json(*event.proof == CheckProof::Bytes ? "bytes" : "decoded");

    // "rules 12; libFLAC 1.4.2": the verdict rules, and the library that decoded.
    const std::string_view rules = event.rules;
    // With no "; " in the rules, the decoding library is null and `substr(0, npos)` keeps the
    // whole text as the verdict rules.
    const size_t split = rules.find("; ");
    Json agent;
    agent["program"] = "vellark-cli";
    // The event's own version comes first; the run's is used only when the event has none and a
    // run is given.
    const std::string& version = !event.version.empty() || !run ? event.version : run->version;
    agent["version"] = version.empty() ? Json(nullptr) : Json(version);
    agent["decoding_library"]
        = split == std::string_view::npos ? Json(nullptr) : Json(std::string(rules.substr(split + 2)));
    agent["verdict_rules"] = rules.empty() ? Json(nullptr) : Json(std::string(rules.substr(0, split)));
    agent["machine"] = run ? Json(run->machine.empty() ? run->host : run->machine) : Json(nullptr);
    agent["host"] = run ? Json(run->host) : Json(nullptr);
    agent["user"] = run ? Json(run->user) : Json(nullptr);
    object["agent"] = std::move(agent);

    Json file;
    AddPath(file, event.path);
    file["sha256"] = event.sha256 ? Json(HexBytes(event.sha256->data(), event.sha256->size())) : Json(nullptr);
    object["object"] = std::move(file);
    return object.dump();
}

std::string RestoreEventJson(const RestoreRecord& restore, const RunRecord* run)
{
    Json object;
    object["type"] = "event";
    // Bytes put back from another copy of the object.
    object["event_type"] = "recovery";
    object["event_date_time"] = Rfc3339(restore.at);
    // Only an outcome of exactly "restored" passes; any other outcome text is the failure's
    // reason.
    const bool restored = restore.outcome == "restored";
    object["event_outcome"] = restored ? "pass" : "fail";
    // What stopped a restore, and why; or what of the good copy's owner,
    // mode and time the restored file could not be given.
    std::string detail = restored ? restore.detail : restore.outcome;
    // A failure with outcome O and detail D reads "O (D)".
    if (!restored && !restore.detail.empty())
        detail += " (" + restore.detail + ")";
    object["event_outcome_detail"] = detail.empty() ? Json(nullptr)
        : IsValidUtf8(detail)                       ? Json(detail)
                                                    : Json(ReadablePath(detail));
    object["run_id"] = restore.runId != 0 ? Json(restore.runId) : Json(nullptr);
    Json agent;
    agent["program"] = "vellark-cli";
    agent["version"] = run ? Json(run->version) : Json(nullptr);
    agent["machine"] = run ? Json(run->machine.empty() ? run->host : run->machine) : Json(nullptr);
    agent["host"] = run ? Json(run->host) : Json(nullptr);
    agent["user"] = run ? Json(run->user) : Json(nullptr);
    object["agent"] = std::move(agent);
    Json file;
    AddPath(file, restore.path);
    file["sha256"] = restore.sha256 ? Json(HexBytes(restore.sha256->data(), restore.sha256->size())) : Json(nullptr);
    object["object"] = std::move(file);
    Json source;
    // The good copy is told by its machine and its path.
    source["machine"] = restore.sourceMachine;
    AddPath(source, restore.sourcePath);
    object["source"] = std::move(source);
    return object.dump();
}

std::string OldestProofJson(int64_t acceptedAt, std::string_view path)
{
    Json object;
    object["type"] = "oldest_proof";
    // An accepted time of 0 is written as null.
    object["accepted_at"] = acceptedAt != 0 ? Json(Rfc3339(acceptedAt)) : Json(nullptr);
    AddPath(object, path);
    return object.dump();
}

std::string SummaryJson(size_t files, size_t count, const std::vector<size_t>& failed, size_t unreadableFolders,
                        const SummaryFacts& facts)
{
    Json object;
    object["type"] = "summary";
    object["files"] = files;
    object["count"] = count;
    // `errors` is the number of failed indexes, and `failed` lists them.
    object["errors"] = failed.size();
    object["failed"] = failed;
    object["unreadable_folders"] = unreadableFolders;
    object["started_at"] = Rfc3339(facts.startedAt);
    object["ended_at"] = Rfc3339(facts.endedAt);
    object["version"] = VELLARK_VERSION;
    // The record's counts, its run id and `cut_short` appear only when the run kept the fixity
    // record.
    if (facts.record) {
        object["cut_short"] = facts.cutShort;
        object["new"] = facts.record->newFiles;
        object["edited"] = facts.record->edited;
        object["changed"] = facts.record->changed;
        object["moved"] = facts.record->moved;
        object["missing"] = facts.record->missing;
        object["unchanged"] = facts.record->unchanged;
        object["run_id"] = facts.record->runId;
    }
    return object.dump();
}
