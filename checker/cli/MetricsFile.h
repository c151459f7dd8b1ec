#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What a monitoring system is told of one run of vellark-cli.
struct RunFigures {
    std::string machine; // --machine, or the host name
    std::string root;    // the folders and files the run was given, as given, joined by spaces
    size_t files = 0;    // files checked
    size_t failed = 0;
    size_t due = 0; // files due at the start: the whole queue without --due
    // With a record only.
    struct Record {
        size_t changed = 0, missing = 0, newFiles = 0;
        // The oldest last pass among the recorded files, seconds since the
        // epoch, 0 when a file never passed; none when the record is empty or
        // could not say.
        std::optional<int64_t> oldestProof;
    };
    std::optional<Record> record;
    double startedAt = 0, endedAt = 0; // seconds since the epoch
    double seconds = 0;                // the run's duration, by a clock no one sets
    bool stopped = false;              // by a signal
    bool cutShort = false;             // by --for, with files left
};

// The figures in the Prometheus text format, every series labelled with the
// machine and the root.
std::string MetricsText(const RunFigures& figures);

// Writes the text to `path` at once as a whole: into a file beside it whose
// name does not end in .prom (a textfile collector reads only those), then
// renamed over it, so that no reader sees half a file. 0, or the errno of the
// failure, with nothing left behind.
int WriteMetricsFile(const std::string& path, const RunFigures& figures);
