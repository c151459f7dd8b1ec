#pragma once

#include "CCheckDlg.h"
#include "fixtures/FlacFixtures.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// A good FLAC file of `seconds` of audio (4096-sample frames, so about ten a second).
inline void WriteFlac(const std::filesystem::path& path, double seconds = 1.0, unsigned seed = 1)
{
    std::filesystem::create_directories(path.parent_path());
    fixtures::AudioShape shape;
    shape.seconds = seconds;
    shape.seed = seed;
    fixtures::WriteFile(path, fixtures::Encode(shape).bytes);
}

// Answers the window's dialogs without showing any: Browse with a fixed
// folder or with none, Save Log As with a fixed file or with none, and keeps
// the errors the window would have shown.
class FakeDialogs final : public IModalDialogs {
public:
    explicit FakeDialogs(std::optional<QString> folder, QString* askedTitle = nullptr)
        : m_folder(std::move(folder))
        , m_askedTitle(askedTitle)
    {
    }
    std::optional<QString> ChooseFolder(QWidget*, const QString& title) override
    {
        if (m_askedTitle)
            *m_askedTitle = title;
        return m_folder;
    }
    std::optional<QString> ChooseSaveFile(QWidget*, const QString&, const QString&) override
    {
        ++m_saveAsked;
        return m_saveFile;
    }
    void ShowError(QWidget*, const QString&, const QString& text) override { m_errors.append(text); }

    std::optional<QString> m_saveFile;
    int m_saveAsked = 0;
    QStringList m_errors;

private:
    std::optional<QString> m_folder;
    QString* m_askedTitle;
};

// A window whose run can be stopped at an exact point: on a worker after a
// given frame, on the worker that finds the queue drained, on the run's thread
// once the run is over, in its last report once the run no longer counts as busy,
// or on the scan's thread once the scan has found some files. The thread waits
// there until the test releases it, so the test can act on the window thread
// at that point without racing the run. Several threads may be held at once;
// Release frees them all.
class HeldDlg final : public CCheckDlg, private IRunProbe, private IRunView, private IScanProbe {
public:
    explicit HeldDlg(std::vector<std::string> cmdLine, std::unique_ptr<IModalDialogs> dialogs, unsigned workers = 1)
        : CCheckDlg(std::move(cmdLine), std::move(dialogs))
    {
        m_runSettings.workers = workers;
        m_runSettings.probe = this;
        SetScanProbe(this);
    }
    // A failed test may leave the run held: free it before the hooks go.
    ~HeldDlg() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_holdFrame = 0;
            m_holdAt.clear();
            m_holdDrained = 0;
            m_holdOver = m_holdLast = m_holdScan = false;
        }
        Release();
        EndWorker();
    }

    // After the run's frame number `frame`, counted over all files.
    void HoldAfterFrame(size_t frame)
    {
        Set([&] { m_holdFrame = frame; });
    }
    // After frame `frame` of the file at queue index `index`.
    void HoldAt(size_t index, size_t frame)
    {
        Set([&] { m_holdAt[index] = frame; });
    }
    // The `time`th time a worker finds the queue drained.
    void HoldWhenDrained(size_t time)
    {
        Set([&] { m_holdDrained = time; });
    }
    void HoldWhenRunOver()
    {
        Set([&] { m_holdOver = true; });
    }
    void HoldInLastReport()
    {
        Set([&] { m_holdLast = true; });
    }
    // The next scan, at its first step with `found` files found, once.
    void HoldScanWhenFound(size_t found)
    {
        Set([&] {
            m_holdScan = true;
            m_holdScanFound = found;
        });
    }

    bool IsHeld() const { return Held() > 0; }
    size_t Held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    size_t Frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_releases;
        }
        m_wake.notify_all();
    }

protected:
    IRunView& RunView() override { return *this; }

private:
    template <typename Change> void Set(Change change)
    {
        std::lock_guard lock(m_mutex);
        change();
    }

    // Holds if `hit` says so, deciding under the lock.
    template <typename Hit> void HoldIf(Hit hit)
    {
        std::unique_lock lock(m_mutex);
        if (!hit())
            return;
        ++m_held;
        const size_t releases = m_releases;
        m_wake.wait(lock, [&] { return m_releases != releases; });
        --m_held;
    }

    void FrameDone(size_t index, int64_t) override
    {
        HoldIf([&] {
            const size_t frame = ++m_framesOf[index];
            const auto at = m_holdAt.find(index);
            const bool hit = ++m_frames == m_holdFrame || (at != m_holdAt.end() && at->second == frame);
            if (at != m_holdAt.end() && at->second == frame)
                m_holdAt.erase(at);
            return hit;
        });
    }
    void QueueDrained() override
    {
        HoldIf([&] { return ++m_drained == m_holdDrained; });
    }
    void RunOver() override
    {
        HoldIf([&] { return std::exchange(m_holdOver, false); });
    }

    void ScanStep(size_t found) override
    {
        HoldIf([&] { return m_holdScan && found >= m_holdScanFound && std::exchange(m_holdScan, false); });
    }

    // The bridge's reports, passed on; the last one waits when asked to.
    void NewLog() override { CCheckDlg::RunView().NewLog(); }
    void ShowLog(std::string_view text) override { CCheckDlg::RunView().ShowLog(text); }
    void SetProgress(int64_t value, bool setRange) override { CCheckDlg::RunView().SetProgress(value, setRange); }
    void ShowCounts(const RunCounts& counts) override { CCheckDlg::RunView().ShowCounts(counts); }
    void UpdateButtons() override
    {
        HoldIf([&] { return m_holdLast && !Control().Busy(); });
        CCheckDlg::RunView().UpdateButtons();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    size_t m_releases = 0;
    size_t m_held = 0;
    size_t m_frames = 0;
    size_t m_drained = 0;
    std::map<size_t, size_t> m_framesOf;
    size_t m_holdFrame = 0;
    std::map<size_t, size_t> m_holdAt;
    size_t m_holdDrained = 0;
    bool m_holdOver = false;
    bool m_holdLast = false;
    bool m_holdScan = false;
    size_t m_holdScanFound = 0;
};

template <typename T> T* Control(QWidget& dlg, const char* id)
{
    T* control = dlg.findChild<T*>(QString::fromLatin1(id));
    if (!control)
        qFatal("no control %s", id);
    return control;
}

inline QString LogText(QWidget& dlg)
{
    return Control<QPlainTextEdit>(dlg, "1006")->toPlainText();
}
// A button's caption as read, without the mnemonic's "&".
inline QString Caption(QWidget& dlg, const char* id)
{
    return QString(Control<QPushButton>(dlg, id)->text()).remove(QLatin1Char('&'));
}
inline QString StartCaption(QWidget& dlg)
{
    return Caption(dlg, "1");
}
inline QString CloseCaption(QWidget& dlg)
{
    return Caption(dlg, "2");
}
inline bool StartEnabled(QWidget& dlg)
{
    return Control<QPushButton>(dlg, "1")->isEnabled();
}

// The log a finished run over `paths` shows when every file passes.
inline QString PassedLog(const std::vector<std::string>& paths)
{
    QString log;
    for (size_t i = 0; i < paths.size(); ++i)
        log += QStringLiteral("[%1/%2]\t%3...OK\n").arg(i + 1).arg(paths.size()).arg(QString::fromStdString(paths[i]));
    return log + QStringLiteral("%1 files, 0 errors").arg(paths.size());
}
