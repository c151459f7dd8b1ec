#pragma once

#include "DialogLayout.h"
#include "ModalDialogs.h"
#include "PathScanner.h"

#include "run/RunControl.h"
#include "run/RunSettings.h"
#include "run/RunViewBridge.h"

#include <QDialog>
#include <QIcon>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class FolderBox;
class LogBox;
class QAction;
class QPushButton;
class QScreen;
class RunProgressBar;

// The main window: collects files from the folder box, drops and the command
// line, starts runs on threads of their own and shows what they report.
class CCheckDlg : public QDialog, private RunViewBridge::ISink {
    Q_OBJECT

public:
    // cmdLine: the program's arguments, each one path in the system's bytes.
    explicit CCheckDlg(std::vector<std::string> cmdLine = {},
                       std::unique_ptr<IModalDialogs> dialogs = std::make_unique<QtModalDialogs>(),
                       QWidget* parent = nullptr);
    ~CCheckDlg() override;

    const RunControl& Control() const { return m_control; }
    // Paths given are still being scanned, off the window's thread.
    bool Scanning() const { return m_scansOut > 0; }

    // The first show runs OnInitDialog, so a command-line run starts before
    // the window is up.
    void setVisible(bool visible) override;
    // Escape and the window's close button.
    void reject() override;

signals:
    // A run's thread has ended and everything it reported is shown.
    void workerEnded();

protected:
    // Where a run reports; the bridge, which the window's timer drains.
    virtual IRunView& RunView() { return m_bridge; }
    void OnInitDialog();
    // Cancels a run and a scan still going and waits for their threads;
    // for owners that destroy the window in mid-run.
    void EndWorker();
    // Before the first scan; tests hold a scan there.
    void SetScanProbe(IScanProbe* probe) { m_scanner.SetProbe(probe); }
    void OnOK();
    void OnCancel();
    void OnBrowse();
    void OnDropFiles(const std::vector<std::string>& paths);
    void OnSaveLog();

    void resizeEvent(QResizeEvent* event) override; // the anchoring
    void moveEvent(QMoveEvent* event) override;     // the frame the window manager added
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override; // the icon while minimised
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // What each run is started with: as many workers as processors.
    RunSettings m_runSettings;

private:
    void CreateControls();
    void LayOutControls();
    void FitOnScreen(QScreen* screen, QMargins frame);
    void CheckFrameOnScreen();
    // A run is in progress, or one waits to start once the last run's thread
    // has ended.
    bool RunBusy() const { return m_control.m_bBusy || m_bStartPending; }
    void Scan(PathScanner::Request request);
    void StopScans();
    void OnScanDone(PathScanner::Batch batch);
    void TakeScanned(PathScanner::Batch batch);
    void ShowScanning();
    void StartRunWith(std::vector<PathScanner::Batch> batches);
    void StartRun();
    void OnWorkerEnded();
    void CloseIfPending();
    void EnableStart(bool enable);
    void DrainRunView();

    // The bridge applies a run's reports here, on the window thread.
    void ClearLog() override;
    void AppendLog(std::string_view bytes) override;
    void SetProgressRange(int maximum) override;
    void SetProgressValue(int value) override;
    void RefreshButtons() override;

    RunControl m_control; // the file queue, the flags and the pause gate
    std::vector<std::string> m_cmdLine;
    std::unique_ptr<IModalDialogs> m_dialogs;

    QPushButton* m_btnStart = nullptr;    // IDOK: Start / Pause / Continue
    QPushButton* m_btnClose = nullptr;    // IDCANCEL: Close / Cancel
    FolderBox* m_editFolder = nullptr;    // 1004
    QPushButton* m_btnBrowse = nullptr;   // 1005
    LogBox* m_editLog = nullptr;          // 1006
    RunProgressBar* m_progress = nullptr; // 1007
    QAction* m_actSaveLog = nullptr;      // Save Log As, Ctrl+S

    bool m_bInitDone = false;
    bool m_bLayoutReady = false;
    bool m_bFrameChecked = false; // the window manager's frame has been seen to fit the screen
    bool m_bScreenWatched = false;
    QIcon m_hIcon;
    DialogUnits m_units{1, 1}; // of the window's font: the template's measure

    std::thread m_worker; // the last run's thread, until its end has been handled
    // Close came while the last run's thread or a stopped scan was still
    // finishing: the window closes once they are done.
    bool m_bClosePending = false;
    // Files dropped, or a folder started, after the last run was over but
    // before its thread had ended: they start the next run once it has.
    bool m_bStartPending = false;
    std::vector<PathScanner::Batch> m_pendingBatches;

    bool m_bStartFocusLent = false; // Start had the focus when a scan disabled it
    int m_scansOut = 0;             // scans asked for whose batches have not come back yet
    QTimer m_scanTimer;             // shows the files found so far

    RunViewBridge m_bridge;
    QTimer m_viewTimer;

    // Last, so that it is the first to go: its thread calls back into the window.
    PathScanner m_scanner;
};
