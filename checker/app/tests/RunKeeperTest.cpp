// The window's run bookkeeping, driven without a window: what happens when a
// start, a close or a cancel lands while the last run's thread is still
// handing in its last reports.
#include "RunKeeper.h"
#include "AppTestSupport.h"

#include "testsupport/TempDir.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>

namespace {

// The window's side of the keeper, recording what reaches it. Its run view
// passes the reports on to the keeper's bridge, and can hold the run's thread
// in its last report, after the run no longer counts as busy.
class FakeHost final : public RunKeeper::IHost, private IRunView {
public:
    void HoldLastReport()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    bool Held()
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }

    RunKeeper* keeper = nullptr;
    std::string log;
    int ended = 0;
    int closed = 0;

private:
    IRunView& RunView() override { return *this; }
    void QueueCounted(size_t) override { }
    void ScansChanged() override { }
    void RunThreadEnded() override { ++ended; }
    void Close() override { ++closed; }
    void ClearLog() override { log.clear(); }
    void AppendLog(std::string_view bytes) override { log.append(bytes); }
    void SetProgressRange(int) override { }
    void SetProgressValue(int) override { }
    void RefreshButtons() override { }

    void NewLog() override { keeper->Bridge().NewLog(); }
    void ShowLog(std::string_view text) override { keeper->Bridge().ShowLog(text); }
    void SetProgress(int64_t value, bool setRange) override { keeper->Bridge().SetProgress(value, setRange); }
    void UpdateButtons() override
    {
        std::unique_lock lock(m_mutex);
        if (m_hold && !keeper->Control().Busy()) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
        }
        lock.unlock();
        keeper->Bridge().UpdateButtons();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_held = false;
};

} // namespace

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

private:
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
