#include "ConsoleListener.h"

#include "ConsoleOutput.h"
#include "JsonLines.h"
#include "ProgressLine.h"
#include "StopSignals.h"
#include "run/LogLines.h"
#include "run/RunControl.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

Console::Console(const OrderedRun& run, RunControl& control, Output& output, const CliOptions& options, bool live,
                 FixityRun* fixity)
    : m_run(run)
    , m_control(control)
    , m_queue(control.Queue())
    , m_output(output)
    , m_format(options.format)
    , m_quiet(options.quiet)
    , m_strict(options.strict)
    , m_live(live)
    , m_utf8(live && LocaleIsUtf8())
    , m_start(std::chrono::steady_clock::now())
    , m_fixity(fixity)
    , m_startedAt(UtcNow())
{
}

void Console::Review(OrderedRun::Result& result)
{
    if (m_fixity) {
        m_reviewed = m_fixity->Review(result);
        SayNotes();
    }
}

void Console::SayNotes()
{
    if (std::string notes = m_fixity->TakeNotes(); !notes.empty()) {
        ClearStatus();
        Say(notes);
    }
}

void Console::FileJudged(const OrderedRun::Result& result)
{
    if (result.outcome == FileOutcome::Failed) {
        m_failedPaths += result.path;
        m_failedPaths += '\0';
    }
    if (!m_quiet || result.outcome == FileOutcome::Failed)
        WriteResult(result);
    Tick();
}

void Console::WriteResult(const OrderedRun::Result& result)
{
    ClearStatus();
    // The log line names only the library's status, the same for a missing
    // file, a locked one and a typing error.
    if (result.facts.openError != 0)
        Complain("cannot open", result.path, (": " + OpenErrorText(result.facts.openError)).c_str());
    const auto interrupted = [this] { PassOnStop(m_control); };
    if (m_format == Format::JsonLines) {
        FileRecordFacts facts;
        facts.checkedAt = UtcNow();
        facts.withRecord = m_fixity != nullptr;
        facts.state = m_reviewed.state;
        if (m_reviewed.audio != AudioChange::Unknown)
            facts.audioChanged = m_reviewed.audio == AudioChange::Changed;
        m_output.Write(FileJson(result, result.count, result.path, m_strict, facts) + "\n", interrupted);
    } else
        m_output.Write(FileLineHead(result.index, result.count, result.path) + result.verdict + "\n", interrupted);
    // Checking on would only lose more results.
    if (m_output.Error() != 0)
        m_control.Cancel();
}

void Console::Tick()
{
    PassOnStop(m_control);
    if (m_fixity) {
        m_fixity->CommitIfDue();
        SayNotes();
    }
    if (!m_live)
        return;
    // A redraw per file would flood a terminal on folders of tiny files.
    const auto now = std::chrono::steady_clock::now();
    if (m_statusShown && now - m_lastDrawn < std::chrono::milliseconds(100))
        return;
    m_lastDrawn = now;
    DrawStatus();
}

void Console::DrawStatus()
{
    const OrderedRun::Throughput done = m_run.Done();
    ProgressFacts facts;
    facts.filesJudged = m_run.Judged();
    facts.filesQueued = m_queue.Count();
    facts.filesOpened = done.filesOpened;
    facts.bytesOpened = done.bytesOpened;
    facts.bytesRead = done.bytesRead;
    facts.audioSeconds = done.audioSeconds;
    facts.elapsedSeconds = std::chrono::duration<double>(m_lastDrawn - m_start).count();
    facts.failures = m_run.Failed().size();
    // Asked at every draw, as the terminal may be resized during a run. The
    // last column is left free: a character there leaves the cursor waiting
    // to wrap, and the erase that follows would take that character too.
    winsize size{};
    const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 ? size.ws_col : 80;
    std::string line = "\r"; // appended, not prepended: GCC 12 warns on "\r" + string (-Wrestrict)
    line += ProgressLine(facts, columns - 1, m_utf8);
    line += "\033[K";
    Say(line);
    m_statusShown = true;
}

void Console::ClearStatus()
{
    if (m_statusShown) {
        Say("\r\033[K");
        m_statusShown = false;
    }
}

void Console::WriteSummary(size_t started, size_t unreadableFolders, bool wentWrong)
{
    const std::vector<size_t>& failed = m_run.Failed();
    if (m_format == Format::JsonLines) {
        SummaryFacts facts;
        facts.startedAt = m_startedAt;
        facts.endedAt = UtcNow();
        if (m_fixity) {
            facts.record = {m_fixity->newFiles, m_fixity->changed, m_fixity->missing, m_fixity->unchanged};
            for (const CheckRecord& last : m_fixity->Missing())
                m_output.Write(MissingJson(last, !m_fixity->MissingFails()) + "\n");
        }
        m_output.Write(SummaryJson(started, m_queue.Count(), failed, unreadableFolders, facts) + "\n");
        return;
    }
    if (m_quiet && !wentWrong)
        return;
    m_output.Write(SummaryLine(started, failed) + "\n");
    if (m_fixity)
        m_output.Write(FixityCountsLine(*m_fixity) + "\n");
}
