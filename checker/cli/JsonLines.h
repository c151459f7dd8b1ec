#pragma once

#include "fixity/FileEvent.h"
#include "fixity/FixityRecord.h"
#include "run/LogEscape.h"
#include "run/LogLines.h"
#include "run/OrderedRun.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The objects of `--format=jsonl`, one line each, without the line end.

// One file's object: its place in the queue, its path, the verdict ("ok",
// "failed" or "stopped"), the error text as its log line shows it, where the
// error lies in seconds, and the samples decoded. A strict run adds "md5":
// "verified" or "unstated" for a file that passed, null for any other.
// "os_error" tells why a file could not be opened, null for any other.
// Every object also tells the file's size and modification time, the MD5
// signature its stream states, and when it was checked; with the fixity
// record (`record` given) its SHA-256 and how it compares with its last check.
struct FileRecordFacts {
    int64_t checkedAt = 0; // seconds since the epoch
    bool withRecord = false;
    std::optional<FileChange> change; // FileFixity::change
    std::optional<bool> audioChanged;
    std::string movedFrom; // for a move
    bool touched = false;  // FileFixity::touched
    bool restored = false; // FileFixity::restored
};
std::string FileJson(const OrderedRun::Result& result, size_t count, std::string_view path, bool strict = false,
                     const FileRecordFacts& facts = {});

// The closing object: files started, queue count, errors, failed indexes,
// folders that could not be read, the start and end of the run and the
// version; with the fixity record the counts of its second summary line.
struct SummaryFacts {
    int64_t startedAt = 0;
    int64_t endedAt = 0;
    struct Counts {
        size_t newFiles, edited, changed, moved, missing, unchanged;
        int64_t runId;
    };
    std::optional<Counts> record;
    bool cutShort = false; // --for ended the run with files left; told with the record
};
std::string SummaryJson(size_t files, size_t count, const std::vector<size_t>& failed, size_t unreadableFolders,
                        const SummaryFacts& facts = {});

// A file recorded under a scanned folder that the scan no longer found, as of
// its last check: {"type":"missing","path":...,"last_checked_at":...,"sha256":...,
// "forgotten":...}, where forgotten tells that --forget-missing let it go.
// Written before the summary.
std::string MissingJson(const CheckRecord& last, bool forgotten);

// A run of the record, for --runs --format=jsonl: {"type":"run","id":...,
// "started_at":...,"ended_at":...,"machine":...,"share":...,"host":...,
// "user":...,"version":...,"roots":[...],"options":...,"outcome":{...}}; the
// outcome is null for a run that has not ended. Its "edited" is null, and
// "changed_includes_edited" true, for a run of an earlier version, whose
// "changed" counted the edits too; "cut_short" marks a run --for ended.
std::string RunJson(const RunRecord& run);
// The oldest proof among the files still there: {"type":"oldest_proof",
// "accepted_at":...,"path":...}; accepted_at is null for a file that never passed.
std::string OldestProofJson(int64_t acceptedAt, std::string_view path);

// A file outcome of a run, for --runs --events: what a preservation system
// files as a fixity check event (the README maps each field onto PREMIS).
// {"type":"event","event_type":"fixity check","event_date_time":...,
// "event_outcome":"pass"|"fail"|"missing","event_outcome_detail":...,"run_id":...,
// "change":...,"proof":...,"agent":{...},"object":{"path":...,"sha256":...}}.
// `run` is the event's run; none for a check recorded before runs were.
std::string EventJson(const FileEvent& event, const RunRecord* run);
// A restore of a file from a good copy, as an event of its run: its source
// beside the object.
std::string RestoreEventJson(const RestoreRecord& restore, const RunRecord* run);

// RFC 3339 in UTC: "2026-05-04T10:20:30Z", or with nanoseconds
// "2026-05-04T10:20:30.123456789Z".
std::string Rfc3339(int64_t seconds, std::optional<int64_t> nanoseconds = std::nullopt);

// A path that is not valid UTF-8 cannot be a JSON string: it is shown exactly
// as the window's log box shows it (EscapeForLogBox of the log's own escapes).
std::string ReadablePath(std::string_view path);
std::string Base64(std::string_view bytes);
// Lower-case hexadecimal, two digits a byte: digests as sha256sum writes them.
std::string HexBytes(const uint8_t* bytes, size_t count);
