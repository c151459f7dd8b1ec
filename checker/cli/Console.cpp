#include "Console.h"

#include "ConsoleOutput.h"
#include "JsonLines.h"
#include "ProgressLine.h"
#include "StopSignals.h"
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
    , m_quiet(options.quiet)
    , m_live(live)
    , m_utf8(live && LocaleIsUtf8())
    , m_start(std::chrono::steady_clock::now())
    , m_fixity(fixity)
    , m_writer(options.format == Format::JsonLines
                   ? JsonLinesWriter(output, options.strict, UtcNow(), fixity != nullptr)
                   : TextLogWriter(output))
{
}

void Console::SayNotes()
{
    if (std::string notes = m_fixity->TakeNotes(); !notes.empty()) {
        ClearStatus();
        Say(notes);
    }
}

void Console::FileJudged(OrderedRun::Result& result)
{
    FileFixity finding;
    if (m_fixity) {
        finding = m_fixity->Review(result);
        SayNotes();
    }
    if (result.outcome == FileOutcome::Failed) {
        m_failedPaths += result.path;
        m_failedPaths += '\0';
    }
    if (!m_quiet || result.outcome == FileOutcome::Failed)
        WriteResult(result, finding);
    Tick();
}

void Console::WriteResult(const OrderedRun::Result& result, const FileFixity& finding)
{
    ClearStatus();
    // The log line names only the library's status, the same for a missing
    // file, a locked one and a typing error.
    if (result.facts.openError != 0)
        Complain("cannot open", result.path, (": " + OpenErrorText(result.facts.openError)).c_str());
    // Only while the run goes on may a stop that interrupts a write cancel it.
    m_output.OnInterrupted([this] { PassOnStop(m_control); });
    m_writer->File(result, finding);
    m_output.OnInterrupted({});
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

void Console::WriteSummary(size_t started, size_t unreadableFolders, bool wentWrong, bool cutShort)
{
    if (m_quiet && !wentWrong && !m_writer->SummaryAlways())
        return;
    m_writer->Summary(started, m_queue.Count(), m_run.Failed(), unreadableFolders, m_fixity, cutShort);
}
