#pragma once

#include "CliOptions.h"
#include "FixityRun.h"
#include "ResultWriters.h"
#include "run/OrderedRun.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class Output;
class RunControl;
class FileQueue;

// The results in queue order on standard output, and the live status line on
// a terminal's standard error.
class Console final : public OrderedRun::Listener {
public:
    // `fixity`, with --db, compares and records each file as it is reported.
    Console(const OrderedRun& run, RunControl& control, Output& output, const CliOptions& options, bool live,
            FixityRun* fixity = nullptr);

    // With --db, the record's word on the file first: its finding goes with
    // the file's line, and may fail it.
    void FileJudged(OrderedRun::Result& result) override;
    void Tick() override;

    void ClearStatus();
    // The failed files' paths, each ended by a NUL byte, in queue order.
    const std::string& FailedPaths() const { return m_failedPaths; }
    // The summary line or object. With -q the line is left out of a run that
    // ends well (`wentWrong` false), so that cron has nothing to mail; the
    // object is always written, as its readers wait for it. With --db a
    // second line of counts follows the summary line.
    void WriteSummary(size_t started, size_t unreadableFolders, bool wentWrong, bool cutShort);

private:
    void WriteResult(const OrderedRun::Result& result, const FileFixity& finding);
    void DrawStatus();
    void SayNotes();

    const OrderedRun& m_run;
    RunControl& m_control;
    const FileQueue& m_queue;
    Output& m_output;
    const bool m_quiet;
    const bool m_live;
    const bool m_utf8; // the status line may use UTF-8; decided once, at the start
    const std::chrono::steady_clock::time_point m_start;
    bool m_statusShown = false;
    std::chrono::steady_clock::time_point m_lastDrawn;
    std::string m_failedPaths;
    FixityRun* const m_fixity;
    std::unique_ptr<IResultWriter> m_writer; // the one format standard output gets
};
