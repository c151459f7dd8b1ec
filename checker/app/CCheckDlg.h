#pragma once

#include "DesktopSignals.h"
#include "DialogLayout.h"
#include "ModalDialogs.h"
#include "PathScanner.h"
#include "RunKeeper.h"

#include "run/RunControl.h"
#include "run/RunSettings.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class FolderBox;
class LogBox;
class QAction;
class QPushButton;
class QScreen;
class QScrollArea;
class RunProgressBar;

// The main window: collects files from the folder box, drops and the command
// line, hands them to its RunKeeper, which runs them on threads of their own,
// and shows what they report.
class CCheckDlg : public QDialog, private RunKeeper::IHost {
    Q_OBJECT

public:
    // cmdLine: the program's arguments, each one path in the system's bytes.
    explicit CCheckDlg(std::vector<std::string> cmdLine = {},
                       std::unique_ptr<IModalDialogs> dialogs = std::make_unique<QtModalDialogs>(),
                       QWidget* parent = nullptr);
    ~CCheckDlg() override;

    // Where the task-bar progress and the notifications go; the session
    // bus unless replaced. A run that ends after `notifyAfterMs` while the
    // window is not active is notified.
    void SetDesktopSignals(std::unique_ptr<IDesktopSignals> desktop, int notifyAfterMs = 5000)
    {
        m_desktop = std::move(desktop);
        m_notifyAfterMs = notifyAfterMs;
    }

    const RunControl& Control() const { return m_keeper.Control(); }
    // Paths given are still being scanned, off the window's thread.
    bool Scanning() const { return m_keeper.Scanning(); }

    // The first show runs OnInitDialog, so a command-line run starts before
    // the window is up.
    void setVisible(bool visible) override;
    // Escape and the window's close command.
    void reject() override;

signals:
    // A run's thread has ended and everything it reported is shown.
    void workerEnded();

protected:
    // Where a run reports; the keeper's bridge, which the window's timer drains.
    IRunView& RunView() override { return m_keeper.Bridge(); }
    void OnInitDialog();
    // Cancels a run and a scan still going and waits for their threads;
    // for owners that destroy the window in mid-run.
    void EndWorker() { m_keeper.End(); }
    // Before the first scan; tests hold a scan there.
    void SetScanProbe(IScanProbe* probe) { m_keeper.SetScanProbe(probe); }
    void OnOK();
    void OnCancel();
    void OnBrowse();
    void OnDropFiles(const std::vector<std::string>& paths);
    void OnSaveLog();
    // The failed files' paths, for vellark-cli --files-from FILE -0.
    void OnSaveFailedList();

    void resizeEvent(QResizeEvent* event) override;             // the anchoring
    void moveEvent(QMoveEvent* event) override;                 // the frame the window manager added
    bool eventFilter(QObject* watched, QEvent* event) override; // and the window's exposure
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override; // the icon while minimised
    // The frame the window manager put around the window, once it is
    // exposed; none before.
    virtual QMargins WindowFrame() const;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // What each run is started with: as many workers as processors.
    RunSettings m_runSettings;

private:
    // Runs and scans; after the settings it reads.
    RunKeeper m_keeper;

private:
    void CreateControls();
    void LayOutControls();
    // The log box's height for five lines, its frame, margins and scroll bar.
    int LogLeastHeight() const;
    void FitOnScreen(QScreen* screen, QMargins frame);
    void CheckFrameOnScreen();
    void ShowScanning();
    // The title: the scan's count, the run's progress, or how a cancelled
    // run ended.
    void UpdateTitle();
    void EnableStart(bool enable);

    // The keeper's calls, on the window thread; the bridge applies a run's
    // reports through the first five.
    void ClearLog() override;
    void AppendLog(std::string_view bytes) override;
    void SetProgressRange(int maximum) override;
    void SetProgressValue(int value) override;
    void SetCounts(const RunCounts& counts) override;
    void RefreshButtons() override;
    void QueueCounted(size_t count) override;
    void ScansChanged() override;
    void RunThreadEnded() override;
    void ShowNotes(const std::vector<std::string>& notes) override;
    void Close() override { QDialog::reject(); }

    std::vector<std::string> m_cmdLine;
    std::unique_ptr<IModalDialogs> m_dialogs;

    // The controls lie on a page that scrolls when the window is smaller
    // than they need (a large font on a small screen), rather than squeeze.
    QScrollArea* m_scroll = nullptr;
    QWidget* m_page = nullptr;
    QPushButton* m_btnStart = nullptr;    // IDOK: Start / Pause / Continue
    QPushButton* m_btnClose = nullptr;    // IDCANCEL: Close / Cancel
    FolderBox* m_editFolder = nullptr;    // 1004
    QPushButton* m_btnBrowse = nullptr;   // 1005
    LogBox* m_editLog = nullptr;          // 1006
    RunProgressBar* m_progress = nullptr; // 1007
    QAction* m_actSaveLog = nullptr;      // Save Log As, Ctrl+S

    bool m_bInitDone = false;
    bool m_bLayoutReady = false;
    bool m_bFrameChecked = false; // the window manager's placement has been checked
    bool m_bScreenWatched = false;
    QIcon m_hIcon;
    DialogUnits m_units{1, 1}; // of the window's font: the template's measure

    // Since the last Cancel that stopped something, or since Cancel turned
    // back to Close: a close within the double-click interval of either is
    // the second half of a double click, and is ignored.
    QElapsedTimer m_sinceCancel;
    bool m_bStartFocusLent = false; // Start had the focus when a scan disabled it
    QTimer m_scanTimer;             // shows the files found so far

    std::unique_ptr<IDesktopSignals> m_desktop = MakeDBusDesktopSignals();
    int m_notifyAfterMs = 5000;
    QElapsedTimer m_runClock; // since the run started
    int m_launcherShown = -1; // the per-mille last sent, -1 for none
    size_t m_failuresShown = 0;
    bool m_pausedShown = false;
    RunCounts m_counts; // the run's, as it last reported them
    QString m_endTitle; // after a run: plain, or how many a cancel left unchecked
};
