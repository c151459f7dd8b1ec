#pragma once

#include "DialogLayout.h"
#include "ModalDialogs.h"

#include "run/RunControl.h"
#include "run/RunView.h"

#include <QDialog>
#include <QIcon>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
// line, starts runs on a worker thread and shows what the worker reports.
class CCheckDlg : public QDialog, public IRunView {
    Q_OBJECT

public:
    // cmdLine: the program's arguments, each one path in the system's bytes.
    explicit CCheckDlg(std::vector<std::string> cmdLine = {},
                       std::unique_ptr<IModalDialogs> dialogs = std::make_unique<QtModalDialogs>(),
                       QWidget* parent = nullptr);
    ~CCheckDlg() override;

    const RunControl& Control() const { return m_control; }

    // The worker's view of the window. These never wait for the window
    // thread: they leave their update where the window thread picks it up.
    void ShowLog(std::string_view text) override;
    void SetProgress(int64_t value, bool setRange) override;
    void UpdateButtons() override;

    // The first show runs OnInitDialog, so a command-line run starts before
    // the window is up.
    void setVisible(bool visible) override;
    // Escape and the window's close button.
    void reject() override;

signals:
    // A run's worker thread has ended and everything it reported is shown.
    void workerEnded();

protected:
    void OnInitDialog();
    // Cancels a run still going and waits for its worker; for owners that
    // destroy the window in mid-run.
    void EndWorker();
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

private:
    // One worker report waiting for the window thread, in the order made.
    struct ViewOp {
        enum Kind { ClearLog, AppendLog, SetRange, Buttons } kind;
        std::string text;    // AppendLog: the new tail of the log text
        int64_t value = 0;   // SetRange: the file's total samples
        uint32_t serial = 0; // SetRange: which range later positions belong to
    };

    void CreateControls();
    void LayOutControls();
    void FitOnScreen(QScreen* screen, QMargins frame);
    void CheckFrameOnScreen();
    void AddPath(const std::string& path);
    void StartRun();
    void OnWorkerEnded(uint64_t run);
    void Enqueue(ViewOp op);
    void DrainRunView();
    void AppendToLog(const std::string& bytes);
    void ApplyRange(int64_t total, uint32_t serial);
    void ApplyProgress();
    void RefreshButtons();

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

    std::thread m_worker;
    uint64_t m_runSerial = 0;     // counts runs, so a late end notice of a joined worker is ignored
    bool m_bClosePending = false; // Close came while the last worker was still finishing

    // Worker side only.
    size_t m_logSent = 0; // bytes of the run's log text already handed over
    uint32_t m_rangeSerialMade = 0;

    std::mutex m_opsMutex;
    std::vector<ViewOp> m_ops;
    // Latest frame position, packed with the serial of the range it belongs
    // to: one store per frame, read by the timer at screen rate.
    std::atomic<uint64_t> m_progressPacked{0};
    QTimer m_viewTimer;

    // Window side only.
    uint32_t m_rangeSerialShown = 0;
    int64_t m_progressTotal = 0;
    int m_progressShift = 0; // ranges beyond int are scaled down by this many bits
};
