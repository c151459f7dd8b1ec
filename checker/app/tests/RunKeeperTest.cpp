// The window's run bookkeeping, driven without a window: the states a start,
// a pause, a cancel, a close and a drop move it through, and what happens
// when one lands while the last run's thread is still handing in its last
// reports.
#include "RunKeeper.h"
#include "AppTestSupport.h"

#include "testsupport/TempDir.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>

namespace {

// Where FakeHost holds a thread until Release: the run's in its first report,
// before it takes a file; the run's in its last report, after the run no
// longer counts as busy; or the scan's before its first path.
enum class Hold { None, FirstReport, LastReport, Scan };

// The window's side of the keeper, recording what reaches it. Its run view
// passes the reports on to the keeper's bridge, and can hold the run's or
// the scan's thread.
class FakeHost final : public RunKeeper::IHost, public IScanProbe, private IRunView {
public:
    void HoldAt(Hold where)
    {
        std::lock_guard lock(m_mutex);
        m_hold = where;
    }
    void HoldLastReport() { HoldAt(Hold::LastReport); }
    bool Held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = Hold::None;
        }
        m_changed.notify_all();
    }

    RunKeeper* keeper = nullptr;
    std::string log;
    RunCounts counts; // as the run last reported them
    int ended = 0;
    int closed = 0;

private:
    IRunView& RunView() override { return *this; }
    void QueueCounted(size_t) override { }
    void ScansChanged() override { }
    void RunThreadEnded() override { ++ended; }
    void ShowNotes(const std::vector<std::string>&) override { }
    void Close() override { ++closed; }
    void ClearLog() override { log.clear(); }
    void AppendLog(std::string_view bytes) override { log.append(bytes); }
    void SetProgressRange(int) override { }
    void SetProgressValue(int) override { }
    void SetCounts(const RunCounts& reported) override { counts = reported; }
    void RefreshButtons() override { }

    void NewLog() override { keeper->Bridge().NewLog(); }
    void ShowLog(std::string_view text) override { keeper->Bridge().ShowLog(text); }
    void SetProgress(int64_t value, bool setRange) override { keeper->Bridge().SetProgress(value, setRange); }
    void ShowCounts(const RunCounts& counts) override { keeper->Bridge().ShowCounts(counts); }
    // The run's thread reports buttons at its start, busy, and at its end, not.
    void UpdateButtons() override
    {
        Wait(keeper->Control().Busy() ? Hold::FirstReport : Hold::LastReport);
        keeper->Bridge().UpdateButtons();
    }
    void ScanStep(size_t) override { Wait(Hold::Scan); }

    void Wait(Hold here)
    {
        std::unique_lock lock(m_mutex);
        if (m_hold != here)
            return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_hold == Hold::None; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Hold m_hold = Hold::None;
    bool m_held = false;
};

// One step of a transition's case: what the window does, what the test waits
// for then, and what the keeper shows after it.
enum class Do { ScanA, ScanB, ScanAB, TogglePause, Cancel, Release };
// InHand: the log shows a file's line without its verdict yet.
enum class Until { Now, Held, InHand, ScansBack, Ended };
struct Step {
    Do act;
    Until until;
    RunKeeper::State state;
    bool runBusy;
    bool paused;
    int ended;  // run threads whose end was handled, so far
    int closed; // closes of the window, so far
};
// Cancelled: the run stopped before it took a file, and says so in its summary.
// AloneCancelledInHand: the run of a alone stopped with a in hand.
// CancelledInHand: the run of a and b stopped with a in hand.
enum class Log { None, PassedA, PassedB, Cancelled, AloneCancelledInHand, CancelledInHand };
struct Transitions {
    Hold hold;
    std::vector<Step> steps;
    Log log;
};

} // namespace

Q_DECLARE_METATYPE(Transitions)

class RunKeeperTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<TempDir>();
        m_a = *m_dir / "a.flac";
        m_b = *m_dir / "b.flac";
        WriteFlac(m_a, 0.5);
        WriteFlac(m_b, 0.5);
        m_host = std::make_unique<FakeHost>();
        m_keeper = std::make_unique<RunKeeper>(*m_host, m_settings, 16);
        m_keeper->SetScanProbe(m_host.get());
        m_host->keeper = m_keeper.get();
    }
    void cleanup()
    {
        m_host->Release();
        m_keeper.reset();
        m_host.reset();
        m_dir.reset();
    }

    void aStartWhileTheLastRunsThreadEndsWaitsForIt()
    {
        RunAHeldAtItsEnd();
        m_keeper->Scan({{m_b}, false, false});
        QTRY_VERIFY(!m_keeper->Scanning());
        QVERIFY(m_keeper->RunBusy()); // the start waits, and counts as a run
        QVERIFY(!m_keeper->Control().Busy());
        QCOMPARE(m_host->ended, 0);
        m_host->Release();
        QTRY_COMPARE(m_host->ended, 2);
        QCOMPARE(QString::fromStdString(m_host->log), PassedLog({m_b}));
        QVERIFY(!m_keeper->RunBusy());
    }

    void aCloseWhileTheLastRunsThreadEndsIsDeferred()
    {
        RunAHeldAtItsEnd();
        m_keeper->Cancel();
        QVERIFY(m_keeper->ClosePending());
        QCOMPARE(m_host->closed, 0);
        m_host->Release();
        QTRY_COMPARE(m_host->closed, 1);
        QCOMPARE(m_host->ended, 1);
        QCOMPARE(QString::fromStdString(m_host->log), PassedLog({m_a}));
    }

    void cancelDropsAPendingStart()
    {
        RunAHeldAtItsEnd();
        m_keeper->Scan({{m_b}, false, false});
        QTRY_VERIFY(!m_keeper->Scanning());
        QVERIFY(m_keeper->RunBusy());
        m_keeper->Cancel();
        QVERIFY(!m_keeper->RunBusy());
        QVERIFY(!m_keeper->ClosePending());
        m_host->Release();
        QTRY_COMPARE(m_host->ended, 1);
        QCoreApplication::processEvents();
        QVERIFY(!m_keeper->RunBusy()); // nothing started after the run's end
        QCOMPARE(m_host->closed, 0);
        QCOMPARE(QString::fromStdString(m_host->log), PassedLog({m_a}));
    }

    void transitions_data()
    {
        using enum RunKeeper::State;
        QTest::addColumn<Transitions>("row");
        // Held at its first report, a run counts as busy and has taken no file.
        QTest::newRow("start") << Transitions{Hold::FirstReport,
                                              {{Do::ScanA, Until::Held, Running, true, false, 0, 0},
                                               {Do::Release, Until::Ended, Idle, false, false, 1, 0}},
                                              Log::PassedA};
        // Paused, the run cannot end, released or not.
        QTest::newRow("pause, continue") << Transitions{Hold::FirstReport,
                                                        {{Do::ScanA, Until::Held, Running, true, false, 0, 0},
                                                         {Do::TogglePause, Until::Now, Running, true, true, 0, 0},
                                                         {Do::Release, Until::Now, Running, true, true, 0, 0},
                                                         {Do::TogglePause, Until::Ended, Idle, false, false, 1, 0}},
                                                        Log::PassedA};
        // Cancel lifts the pause, or the run would wait at it for ever. The
        // pause holds a file's decoding, so the run waits there with a begun.
        QTest::newRow("cancel while paused") << Transitions{Hold::FirstReport,
                                                            {{Do::ScanA, Until::Held, Running, true, false, 0, 0},
                                                             {Do::TogglePause, Until::Now, Running, true, true, 0, 0},
                                                             {Do::Release, Until::InHand, Running, true, true, 0, 0},
                                                             {Do::Cancel, Until::Ended, Idle, false, false, 1, 0}},
                                                            Log::AloneCancelledInHand};
        // The file in hand keeps its line and counts among the files; only b,
        // never started, is not checked: the counts add up to the queue.
        QTest::newRow("cancel with a file in hand")
            << Transitions{Hold::FirstReport,
                           {{Do::ScanAB, Until::Held, Running, true, false, 0, 0},
                            {Do::TogglePause, Until::Now, Running, true, true, 0, 0},
                            {Do::Release, Until::InHand, Running, true, true, 0, 0},
                            {Do::Cancel, Until::Ended, Idle, false, false, 1, 0}},
                           Log::CancelledInHand};
        // Cancel in a run (the window's close command's too) stops it, and
        // the window stays.
        QTest::newRow("cancel during a run") << Transitions{Hold::FirstReport,
                                                            {{Do::ScanA, Until::Held, Running, true, false, 0, 0},
                                                             {Do::Cancel, Until::Now, Running, true, false, 0, 0},
                                                             {Do::Release, Until::Ended, Idle, false, false, 1, 0}},
                                                            Log::Cancelled};
        QTest::newRow("drop while the last run's thread ends")
            << Transitions{Hold::LastReport,
                           {{Do::ScanA, Until::Held, Running, false, false, 0, 0},
                            {Do::ScanB, Until::ScansBack, StartPending, true, false, 0, 0},
                            {Do::Release, Until::Ended, Idle, false, false, 2, 0}},
                           Log::PassedB};
        // The old thread still ends after the cancel: a drop then waits for it again.
        QTest::newRow("cancel a waiting start, drop again")
            << Transitions{Hold::LastReport,
                           {{Do::ScanA, Until::Held, Running, false, false, 0, 0},
                            {Do::ScanB, Until::ScansBack, StartPending, true, false, 0, 0},
                            {Do::Cancel, Until::Now, Running, false, false, 0, 0},
                            {Do::ScanB, Until::ScansBack, StartPending, true, false, 0, 0},
                            {Do::Release, Until::Ended, Idle, false, false, 2, 0}},
                           Log::PassedB};
        // Cancel, Escape and the window's close command alike: the scan
        // stops, and the window stays.
        QTest::newRow("cancel while only a scan runs")
            << Transitions{Hold::Scan,
                           {{Do::ScanA, Until::Held, Idle, false, false, 0, 0},
                            {Do::Cancel, Until::Now, Idle, false, false, 0, 0},
                            {Do::Release, Until::ScansBack, Idle, false, false, 0, 0}},
                           Log::None};
    }
    void transitions()
    {
        QFETCH(Transitions, row);
        m_host->HoldAt(row.hold);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            Act(step.act);
            switch (step.until) {
            case Until::Now:
                break;
            case Until::Held:
                QTRY_VERIFY(m_host->Held());
                break;
            case Until::InHand:
                QTRY_VERIFY(m_host->log.ends_with("..."));
                break;
            case Until::ScansBack:
                QTRY_VERIFY(!m_keeper->Scanning());
                break;
            case Until::Ended:
                QTRY_COMPARE(m_host->ended, step.ended);
                break;
            }
            const QByteArray where = "after step " + QByteArray::number(static_cast<int>(i + 1));
            QVERIFY2(m_keeper->CurrentState() == step.state, where);
            QVERIFY2(m_keeper->RunBusy() == step.runBusy, where);
            QVERIFY2(m_keeper->Paused() == step.paused, where);
            QVERIFY2(m_host->ended == step.ended, where);
            QVERIFY2(m_host->closed == step.closed, where);
        }
        // Nothing more is on its way: no run starts late, no close comes.
        QCoreApplication::processEvents();
        QVERIFY(!m_keeper->Scanning());
        QCOMPARE(m_keeper->CurrentState(), row.steps.back().state);
        QCOMPARE(m_host->ended, row.steps.back().ended);
        QCOMPARE(m_host->closed, row.steps.back().closed);
        const QString log = QString::fromStdString(m_host->log);
        switch (row.log) {
        case Log::None:
            QCOMPARE(log, QString());
            break;
        case Log::PassedA:
            QCOMPARE(log, PassedLog({m_a}));
            break;
        case Log::PassedB:
            QCOMPARE(log, PassedLog({m_b}));
            break;
        case Log::Cancelled:
            QCOMPARE(log, QStringLiteral("0 files, 0 errors\ncancelled: 1 of 1 files not checked"));
            break;
        case Log::AloneCancelledInHand:
            QCOMPARE(log,
                     QStringLiteral("[1/1]\t%1...\n1 files, 0 errors\ncancelled: 0 of 1 files not checked")
                         .arg(QString::fromStdString(m_a)));
            break;
        case Log::CancelledInHand:
            QCOMPARE(log,
                     QStringLiteral("[1/2]\t%1...\n1 files, 0 errors\ncancelled: 1 of 2 files not checked")
                         .arg(QString::fromStdString(m_a)));
            QCOMPARE(m_host->counts, (RunCounts{.started = 1, .judged = 0, .failed = 0, .queued = 2}));
            break;
        }
    }

private:
    void Act(Do act)
    {
        switch (act) {
        case Do::ScanA:
            m_keeper->Scan({{m_a}, false, false});
            break;
        case Do::ScanB:
            m_keeper->Scan({{m_b}, false, false});
            break;
        case Do::ScanAB:
            m_keeper->Scan({{m_a, m_b}, false, false});
            break;
        case Do::TogglePause:
            m_keeper->TogglePause();
            break;
        case Do::Cancel:
            m_keeper->Cancel();
            break;
        case Do::Release:
            m_host->Release();
            break;
        }
    }

    // A run over a; its thread is held in its last report, the run over.
    void RunAHeldAtItsEnd()
    {
        m_host->HoldLastReport();
        m_keeper->Scan({{m_a}, false, false});
        QTRY_VERIFY(m_host->Held()); // the scan's batch comes back through the event loop
        QVERIFY(!m_keeper->Control().Busy());
    }

    std::unique_ptr<TempDir> m_dir;
    std::string m_a, m_b;
    RunSettings m_settings;
    std::unique_ptr<FakeHost> m_host;
    std::unique_ptr<RunKeeper> m_keeper;
};

QTEST_GUILESS_MAIN(RunKeeperTest)
#include "RunKeeperTest.moc"
