/*
 * Turns run results into one of two output formats, each behind IResultWriter and built by a
 * factory that returns it as a unique_ptr. TextLog writes one verdict line per file, then a
 * summary line and, with a fixity record, a line of its counts. JsonLinesLog writes one JSON
 * object per file carrying the record's facts, then one object per missing file, then the summary
 * object. Both keep a reference to Output, so that Output must outlive the writer.
 */
#include "ResultWriters.h"

#include "ConsoleOutput.h"
#include "run/LogLines.h"

namespace {

class TextLog final : public IResultWriter {
public:
    explicit TextLog(Output& output)
        : m_output(output)
    {
    }

    void File(const OrderedRun::Result& result, const FileFixity& reviewed) override
    {
        // The verdict also carries the record's change for this file, which the reviewed fixity
        // supplies.
        m_output.Write(FileLineHead(result.index, result.count, result.path) + VerdictWithChange(result, reviewed)
                       + "\n");
    }

    // The queued count, unreadable folders and cut-short flag are left out of the text summary.
    void Summary(size_t started, size_t, const std::vector<size_t>& failed, size_t, const FixityRun* fixity,
                 bool) override
    {
        m_output.Write(SummaryLine(started, failed) + "\n");
        if (fixity)
            m_output.Write(FixityCountsLine(*fixity) + "\n");
    }

    // False: whether the text summary shows is left to the console's rules.
    bool SummaryAlways() const override { return false; }

private:
    Output& m_output;
};

class JsonLinesLog final : public IResultWriter {
public:
    JsonLinesLog(Output& output, bool strict, int64_t startedAt, bool withRecord)
        : m_output(output)
        , m_strict(strict)
        , m_startedAt(startedAt)
        , m_withRecord(withRecord)
    {
    }

    void File(const OrderedRun::Result& result, const FileFixity& reviewed) override
    {
        FileRecordFacts facts;
        // The time is taken as each line is written.
        facts.checkedAt = UtcNow();
        facts.withRecord = m_withRecord;
        facts.change = reviewed.change;
        facts.movedFrom = reviewed.movedFrom;
        facts.touched = reviewed.touched;
        facts.restored = reviewed.restored;
        // Unknown leaves audioChanged unset; otherwise Changed gives true and any other known
        // value false.
        if (reviewed.audio != AudioChange::Unknown)
            facts.audioChanged = reviewed.audio == AudioChange::Changed;
        m_output.Write(FileJson(result, result.count, result.path, m_strict, facts) + "\n");
    }

    void Summary(size_t started, size_t queued, const std::vector<size_t>& failed, size_t unreadableFolders,
                 const FixityRun* fixity, bool cutShort) override
    {
        SummaryFacts facts;
        facts.cutShort = cutShort;
        facts.startedAt = m_startedAt;
        facts.endedAt = UtcNow();
        // Without a fixity record, facts.record keeps its default and no missing lines are
        // written.
        if (fixity) {
            facts.record = {fixity->newFiles, fixity->edited,    fixity->changed, fixity->moved,
                            fixity->missing,  fixity->unchanged, fixity->RunId()};
            // Missing files precede the summary; each is marked as not failing when MissingFails()
            // is false.
            for (const CheckRecord& last : fixity->Missing())
                m_output.Write(MissingJson(last, !fixity->MissingFails()) + "\n");
        }
        m_output.Write(SummaryJson(started, queued, failed, unreadableFolders, facts) + "\n");
    }

    bool SummaryAlways() const override { return true; }

private:
    Output& m_output;
    const bool m_strict;
    const int64_t m_startedAt;
    const bool m_withRecord;
};

} // namespace

std::unique_ptr<IResultWriter> TextLogWriter(Output& output)
{
    return std::make_unique<TextLog>(output);
}

std::unique_ptr<IResultWriter> JsonLinesWriter(Output& output, bool strict, int64_t startedAt, bool withRecord)
{
    return std::make_unique<JsonLinesLog>(output, strict, startedAt, withRecord);
}
