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

// A window whose worker can be stopped at an exact point of a run: after a
// given frame, or in its last report after the run has cleared m_bBusy. The
// worker waits there until the test releases it, so the test can act on the
// window thread at that point without racing the run.
class HeldDlg final : public CCheckDlg {
public:
    using CCheckDlg::CCheckDlg;
    // A failed test may leave the worker held: free it before the hooks go.
    ~HeldDlg() override
    {
        m_holdFrame = 0;
        m_holdLast = false;
        Release();
        EndWorker();
    }

    void HoldAfterFrame(size_t frame) { m_holdFrame = frame; }
    void HoldInLastReport() { m_holdLast = true; }

    bool IsHeld() const { return m_held; }
    size_t Frames() const { return m_frames; }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

    void SetProgress(int64_t value, bool setRange) override
    {
        CCheckDlg::SetProgress(value, setRange);
        if (!setRange && value != 0 && ++m_frames == m_holdFrame)
            Hold();
    }
    void UpdateButtons() override
    {
        if (m_holdLast && !Control().m_bBusy)
            Hold();
        CCheckDlg::UpdateButtons();
    }

private:
    void Hold()
    {
        m_held = true;
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_released; });
        m_released = false;
        m_held = false;
    }

    std::atomic<size_t> m_holdFrame{0};
    std::atomic<bool> m_holdLast{false};
    std::atomic<size_t> m_frames{0};
    std::atomic<bool> m_held{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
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
inline QString StartCaption(QWidget& dlg)
{
    return Control<QPushButton>(dlg, "1")->text();
}
inline QString CloseCaption(QWidget& dlg)
{
    return Control<QPushButton>(dlg, "2")->text();
}

// The log a finished run over `paths` shows when every file passes.
inline QString PassedLog(const std::vector<std::string>& paths)
{
    QString log;
    for (size_t i = 0; i < paths.size(); ++i)
        log += QStringLiteral("[%1/%2]\t%3...OK\n").arg(i + 1).arg(paths.size()).arg(QString::fromStdString(paths[i]));
    return log + QStringLiteral("%1 files, 0 errors").arg(paths.size());
}
