#pragma once

#include "FixityRun.h"
#include "JsonLines.h"
#include "run/OrderedRun.h"

#include <cstddef>
#include <memory>
#include <vector>

class Output;

// Writes the run's results to standard output in one format: each file as it
// is reported, the files missing from the record, then the summary. Only
// writes; what is written, and when, the console decides.
class IResultWriter {
public:
    virtual ~IResultWriter() = default;
    // `reviewed` is the record's word on the file, with --db.
    virtual void File(const OrderedRun::Result& result, const FileFixity& reviewed) = 0;
    // The summary, after the missing files where the format has a place for
    // them. `cutShort`: --for ended the run with files left.
    virtual void Summary(size_t started, size_t queued, const std::vector<size_t>& failed, size_t unreadableFolders,
                         const FixityRun* fixity, bool cutShort)
        = 0;
    // The summary is for scripts that wait for it, not for people: it is
    // written even when a quiet run ends well.
    virtual bool SummaryAlways() const = 0;
};

// The log's lines: "[i/n]\tPATH...VERDICT", then the summary line and, with
// --db, the line of the record's counts.
std::unique_ptr<IResultWriter> TextLogWriter(Output& output);
// One JSON object per line (JsonLines.h).
// `withRecord`: the run keeps the fixity record, whose fields each object gets.
std::unique_ptr<IResultWriter> JsonLinesWriter(Output& output, bool strict, int64_t startedAt, bool withRecord);
