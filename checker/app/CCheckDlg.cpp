#include "CCheckDlg.h"

#include "Accessible.h"
#include "AppIcon.h"
#include "FolderBox.h"
#include "LogBox.h"
#include "RunProgressBar.h"
#include "SaveFile.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QTextDocument>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <thread>

namespace {

const char* const kBrowseTitle = "Choose a folder to scan for flac files:";

// The bytes of a dropped local path, percent-decoded straight from the URL so
// that names that are not valid UTF-8 arrive unchanged.
std::string LocalPathBytes(const QUrl& url)
{
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

bool IsLocalPathUrl(const QUrl& url)
{
    return url.isLocalFile() && (url.host().isEmpty() || url.host() == QLatin1String("localhost"));
}

bool IsFileDrop(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls())
        return false;
    const QList<QUrl> urls = mime->urls();
    return !urls.isEmpty() && std::all_of(urls.begin(), urls.end(), IsLocalPathUrl);
}

void AcceptIfFileDrop(QDropEvent* event)
{
    if (IsFileDrop(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

// A count as the title, the task bar's neighbour, writes it: "5,300".
QString Count(size_t count)
{
    return QLocale().toString(static_cast<qulonglong>(count));
}

constexpr int kViewIntervalMs = 16; // about one screen refresh
constexpr int kScanShowIntervalMs = 250;

// The window manager's frame is not known before the window is mapped; this
// guess keeps a window that does not fit the screen from being placed under
// a title bar that then sticks out.
QMargins GuessedFrame(const QStyle* style)
{
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
    return {border, style->pixelMetric(QStyle::PM_TitleBarHeight) + border, border, border};
}

} // namespace

CCheckDlg::CCheckDlg(std::vector<std::string> cmdLine, std::unique_ptr<IModalDialogs> dialogs, QWidget* parent)
    : QDialog(parent)
    , m_keeper(*this, m_runSettings, kViewIntervalMs)
    , m_cmdLine(std::move(cmdLine))
    , m_dialogs(std::move(dialogs))
{
    m_hIcon = LoadAppIcon();
    setWindowTitle(QStringLiteral("Vellark"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    CreateControls();

    m_runSettings.workers = std::max(1u, std::thread::hardware_concurrency());
    // The bar follows the file the log waits for at about the screen's pace.
    m_runSettings.tick = std::chrono::milliseconds(kViewIntervalMs);
    m_scanTimer.setInterval(kScanShowIntervalMs);
    connect(&m_scanTimer, &QTimer::timeout, this, &CCheckDlg::ShowScanning);
}

CCheckDlg::~CCheckDlg()
{
    EndWorker();
}

void CCheckDlg::CreateControls()
{
    m_units = DialogUnits(font());
    InstallAccessibleControls();

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // no tab stop of its own
    m_page = new QWidget;
    m_scroll->setWidget(m_page);
    QWidget* const page = m_page;

    // In the template's order, which is also the tab order: the log box
    // comes after the buttons.
    m_btnStart = new QPushButton(QStringLiteral("&Start"), page);
    m_btnStart->setObjectName(QStringLiteral("1"));
    m_btnStart->setDefault(true);

    m_btnClose = new QPushButton(QStringLiteral("C&lose"), page);
    m_btnClose->setObjectName(QStringLiteral("2"));

    m_editFolder = new FolderBox(page);
    m_editFolder->setObjectName(QStringLiteral("1004"));
    m_editFolder->setAccessibleName(QStringLiteral("Folder to check"));

    m_btnBrowse = new QPushButton(QStringLiteral("&Browse"), page);
    m_btnBrowse->setObjectName(QStringLiteral("1005"));

    m_editLog = new LogBox(page);
    m_editLog->setObjectName(QStringLiteral("1006"));
    m_editLog->setAccessibleName(QStringLiteral("Log"));

    m_progress = new RunProgressBar(page);
    m_progress->setObjectName(QStringLiteral("1007"));
    m_progress->setWindowTitle(QStringLiteral("Progress1"));
    m_progress->setAccessibleName(QStringLiteral("Progress of the current file"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);

    // Drops belong to the window, not to the text boxes.
    for (QWidget* child :
         {static_cast<QWidget*>(m_editFolder), static_cast<QWidget*>(m_editLog), m_editLog->viewport()})
        child->setAcceptDrops(false);

    connect(m_btnStart, &QPushButton::clicked, this, &CCheckDlg::OnOK);
    connect(m_btnClose, &QPushButton::clicked, this, &CCheckDlg::OnCancel);
    connect(m_btnBrowse, &QPushButton::clicked, this, &CCheckDlg::OnBrowse);

    // Anywhere in the window, and in the log box's menu.
    m_actSaveLog = new QAction(QStringLiteral("&Save Log As\u2026"), this);
    m_actSaveLog->setShortcut(QKeySequence::Save);
    m_actSaveLog->setShortcutContext(Qt::WindowShortcut);
    addAction(m_actSaveLog);
    connect(m_actSaveLog, &QAction::triggered, this, &CCheckDlg::OnSaveLog);
    m_editLog->AddMenuAction(m_actSaveLog);
    // A failed file one step away: its folder, and the list of them all.
    connect(m_editLog, &LogBox::openFolderAsked, this,
            [this](const std::string& file) { m_desktop->OpenContainingFolder(file); });
    connect(m_editLog, &LogBox::saveFailedListAsked, this, &CCheckDlg::OnSaveFailedList);

    // The template's size is that of the client area. The least size is
    // held for the client area too: the frame a window manager adds is not
    // known for certain before the window is up.
    resize(TemplateSize(m_units));
    setMinimumSize(LeastSize(m_units));
    LayOutControls();
}

void CCheckDlg::setVisible(bool visible)
{
    if (visible && !m_bInitDone) {
        m_bInitDone = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
    // Moved to a screen of another pixel ratio, the log box's frame needs
    // aligning anew.
    if (visible && windowHandle() && !m_bScreenWatched) {
        m_bScreenWatched = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] { LayOutControls(); });
        // A window manager that gives a new window no focus and leaves it
        // where it asked to be tells of the placement by its exposure only.
        windowHandle()->installEventFilter(this);
    }
}

bool CCheckDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose)
        CheckFrameOnScreen();
    return QDialog::eventFilter(watched, event);
}

void CCheckDlg::OnInitDialog()
{
    if (!m_hIcon.isNull())
        setWindowIcon(m_hIcon);
    setAcceptDrops(true);

    // Each argument is one path: the shell has already taken the quotes off,
    // and a name may contain blanks and quote characters of its own. The
    // window shows at once; the run starts when the scan is done.
    if (!m_cmdLine.empty())
        m_keeper.Scan({m_cmdLine, false, false});

    // Never larger than the screen, and in its middle.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    FitOnScreen(screen ? screen : this->screen(), GuessedFrame(style()));
    m_bLayoutReady = true;
    LayOutControls();
}

void CCheckDlg::FitOnScreen(QScreen* screen, QMargins frame)
{
    const QRect client = PlaceOnScreen(TemplateSize(m_units), frame, screen->availableGeometry());
    setMinimumSize(LeastSize(m_units).boundedTo(client.size()));
    setGeometry(client);
}

QMargins CCheckDlg::WindowFrame() const
{
    const QWindow* window = windowHandle();
    if (!window || !window->isExposed())
        return {};
    QMargins frame = window->frameMargins();
    // The margins come in logical pixels, rounded: at a scale factor a
    // border of a device pixel or two can round to nothing. A pixel more on
    // each side keeps it on the screen.
    if (!frame.isNull() && devicePixelRatioF() > 1)
        frame += QMargins(1, 1, 1, 1);
    return frame;
}

void CCheckDlg::CheckFrameOnScreen()
{
    // The frame was only guessed when the window was placed. The window
    // manager frames and places the window before it shows it, so once the
    // window is exposed with a frame the placement is the manager's: if the
    // frame does not lie on the screen, fit again, once. Later moves are the
    // user's and are left alone.
    if (m_bFrameChecked || !isVisible())
        return;
    const QMargins frame = WindowFrame();
    if (frame.isNull())
        return;
    m_bFrameChecked = true;
    QScreen* screen = this->screen();
    if (screen && RefitForFrame(geometry(), frame, screen->availableGeometry(), TemplateSize(m_units)))
        FitOnScreen(screen, frame);
}

// --- Scans and runs --------------------------------------------------------

void CCheckDlg::ScansChanged()
{
    if (!Scanning())
        m_scanTimer.stop();
    else if (!m_scanTimer.isActive())
        m_scanTimer.start();
    ShowScanning();
}

void CCheckDlg::QueueCounted(size_t count)
{
    // The title counts what the run reports; the column fits the queue now.
    m_editLog->FitTabStop(count);
}

void CCheckDlg::ShowScanning()
{
    UpdateTitle();
}

void CCheckDlg::UpdateTitle()
{
    QString title = QStringLiteral("Vellark");
    const bool running = m_keeper.RunBusy() && m_counts.queued > 0;
    const size_t judged = std::min(m_counts.judged, m_counts.queued);
    if (running) {
        // The whole run's progress; the bar follows the file in hand. A
        // paused run says so, or its still figures read as a stall.
        title += m_keeper.Paused() ? QStringLiteral(" – paused, ") : QStringLiteral(" – ");
        title += QStringLiteral("%1 of %2 (%3%)")
                     .arg(Count(judged), Count(m_counts.queued))
                     .arg(judged * 100 / m_counts.queued);
    } else if (Scanning()) {
        title += QStringLiteral(" – scanning, %1 files found").arg(Count(m_keeper.Found()));
    } else if (!m_endTitle.isEmpty()) {
        title = m_endTitle;
    }
    if (windowTitle() != title)
        setWindowTitle(title);

    // The task bar: the run's progress and its failures, sent when they
    // change. The launcher entry knows no pause: a paused run's bar leaves
    // it, so that a bar standing still is never taken for one at work.
    if (running) {
        const int perMille = static_cast<int>(judged * 1000 / m_counts.queued);
        const bool paused = m_keeper.Paused();
        if (perMille != m_launcherShown || m_counts.failed != m_failuresShown || paused != m_pausedShown) {
            m_launcherShown = perMille;
            m_failuresShown = m_counts.failed;
            m_pausedShown = paused;
            m_desktop->LauncherProgress(!paused, perMille / 1000.0, m_failuresShown);
        }
    }
}

void CCheckDlg::OnOK()
{
    if (m_keeper.RunBusy()) {
        m_keeper.TogglePause();
        return;
    }
    // Start waits for the scans in hand: it would empty the queue they fill.
    const QString folder = m_editFolder->text();
    if (folder.isEmpty() || Scanning())
        return;
    m_keeper.Scan({{QFile::encodeName(folder).toStdString()}, true, true});
}

void CCheckDlg::reject()
{
    // Escape, and the window's close command through QDialog's closeEvent:
    // both are Cancel, so that either stops a run or a scan and keeps the
    // window and its log, and closes only a window with nothing to stop.
    OnCancel();
}

void CCheckDlg::OnCancel()
{
    // A double click on Cancel, or the close button pressed twice, would
    // cancel and then close at once, and the log would be gone: the close
    // that follows within the double-click interval is not carried out.
    const bool closes = m_keeper.CancelCloses();
    if (closes && m_sinceCancel.isValid()
        && m_sinceCancel.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval())
        return;
    if (!closes)
        m_sinceCancel.start();
    m_keeper.Cancel();
}

void CCheckDlg::OnBrowse()
{
    const std::optional<QString> folder = m_dialogs->ChooseFolder(this, QString::fromLatin1(kBrowseTitle));
    if (!folder || folder->isEmpty())
        return;
    m_editFolder->setText(*folder);
    // Show the end of a long path: that is the part that tells folders apart.
    m_editFolder->setCursorPosition(static_cast<int>(folder->size()));
    // Return now starts the run: Start is the default button again, not
    // Browse, which kept the focus through the dialog.
    if (m_btnStart->isEnabled())
        m_btnStart->setFocus();
}

void CCheckDlg::OnDropFiles(const std::vector<std::string>& paths)
{
    // What the scan finds joins the run in progress or starts one, when it
    // comes back.
    m_keeper.Scan({paths, false, false});
}

void CCheckDlg::OnSaveLog()
{
    const QString title = QStringLiteral("Save Log As");
    const std::optional<QString> file
        = m_dialogs->ChooseSaveFile(this, title, QDir::home().filePath(QStringLiteral("vellark-log.txt")));
    if (!file || file->isEmpty())
        return;
    // The user asked for this file and may rely on it: a save that failed
    // must not look like one that worked.
    // A log saved in mid-run ends with a line that says so, or it would
    // read as a whole run whose summary went missing.
    QByteArray text = m_editLog->ShownText();
    if (m_keeper.RunBusy())
        text += QStringLiteral("run in progress: %1 of %2 files checked when saved\n")
                    .arg(Count(std::min(m_counts.judged, m_counts.queued)), Count(m_counts.queued))
                    .toUtf8();
    const QString error = SaveWholeFile(*file, text);
    if (!error.isEmpty())
        m_dialogs->ShowError(
            this, title,
            QStringLiteral("The log was not saved to %1.\n\n%2").arg(QDir::toNativeSeparators(*file), error));
}

void CCheckDlg::OnSaveFailedList()
{
    const QString title = QStringLiteral("Save Failed List");
    const std::optional<QString> file
        = m_dialogs->ChooseSaveFile(this, title, QDir::home().filePath(QStringLiteral("vellark-failed.list")));
    if (!file || file->isEmpty())
        return;
    const QString error = SaveWholeFile(*file, QByteArray::fromStdString(m_editLog->FailedList()));
    if (!error.isEmpty())
        m_dialogs->ShowError(
            this, title,
            QStringLiteral("The failed list was not saved to %1.\n\n%2").arg(QDir::toNativeSeparators(*file), error));
}

void CCheckDlg::dragEnterEvent(QDragEnterEvent* event)
{
    AcceptIfFileDrop(event);
}

void CCheckDlg::dragMoveEvent(QDragMoveEvent* event)
{
    AcceptIfFileDrop(event);
}

void CCheckDlg::dropEvent(QDropEvent* event)
{
    if (!IsFileDrop(event->mimeData()) || m_keeper.ClosePending()) {
        event->ignore();
        return;
    }
    std::vector<std::string> paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths.push_back(LocalPathBytes(url));
    event->acceptProposedAction();
    OnDropFiles(paths);
}

// --- A run's reports ------------------------------------------------------

void CCheckDlg::ClearLog()
{
    // A run starts: a cancelled run's title goes.
    m_editLog->ClearLog();
    m_counts = {};
    m_endTitle.clear();
    m_runClock.start();
    m_launcherShown = -1;
    m_failuresShown = 0;
    m_pausedShown = false;
    UpdateTitle();
}

void CCheckDlg::AppendLog(std::string_view bytes)
{
    m_editLog->AppendLog(bytes);
}

void CCheckDlg::SetCounts(const RunCounts& counts)
{
    m_counts = counts;
    UpdateTitle();
}

void CCheckDlg::RunThreadEnded()
{
    // Everything the run reported is shown: a run that ended with files
    // unchecked says so in the title until the next run starts. The figures
    // are the log's: the files in hand at the cancel count among the files,
    // and only the files never started as not checked, so the two add up to
    // the queue.
    const bool cancelled = m_counts.judged < m_counts.queued;
    const size_t files = std::min(m_counts.started, m_counts.queued);
    const size_t unchecked = m_counts.queued - files;
    m_endTitle.clear();
    if (cancelled)
        m_endTitle
            = QStringLiteral("Vellark – cancelled, %1 of %2 not checked").arg(Count(unchecked), Count(m_counts.queued));
    UpdateTitle();
    // The bar leaves the task bar; the failures stay until the next run.
    m_desktop->LauncherProgress(false, 0, m_counts.failed);
    m_launcherShown = -1;
    // A long run that ended unseen is told, in the title's figures; the
    // numbers of the failed files, which can be long, stay in the log.
    if (m_runClock.isValid() && m_runClock.elapsed() >= m_notifyAfterMs && !isActiveWindow()) {
        QString body = QStringLiteral("%1 files, %2 errors").arg(Count(files), Count(m_counts.failed));
        if (cancelled)
            body += QStringLiteral("; %1 of %2 not checked").arg(Count(unchecked), Count(m_counts.queued));
        // Clicking it brings the window back, if it is still there.
        const QPointer<CCheckDlg> self(this);
        m_desktop->Notify(cancelled ? QStringLiteral("Vellark: run cancelled")
                                    : QStringLiteral("Vellark: run complete"),
                          body, [self] {
                              if (!self)
                                  return;
                              if (self->isMinimized())
                                  self->showNormal();
                              self->raise();
                              self->activateWindow();
                          });
    }
    m_runClock.invalidate();
    emit workerEnded();
}

void CCheckDlg::ShowNotes(const std::vector<std::string>& notes)
{
    // After what the log holds: the last run's lines stay.
    std::string text;
    for (const std::string& note : notes) {
        if (!text.empty() || !m_editLog->document()->isEmpty())
            text += '\n';
        text += note;
    }
    m_editLog->AppendLog(text);
}

void CCheckDlg::SetProgressRange(int maximum)
{
    m_progress->setRange(0, maximum);
    m_progress->setValue(0);
}

void CCheckDlg::SetProgressValue(int value)
{
    m_progress->setValue(value);
}

void CCheckDlg::RefreshButtons()
{
    UpdateTitle();
    if (!m_keeper.RunBusy()) {
        // A scan that is to start a run can be cancelled, and Start would
        // empty the queue it fills.
        m_btnStart->setText(QStringLiteral("&Start"));
        EnableStart(!Scanning());
        const QString close = Scanning() ? QStringLiteral("Cance&l") : QStringLiteral("C&lose");
        if (close != m_btnClose->text() && !Scanning())
            m_sinceCancel.start(); // a click meant for Cancel may still come
        m_btnClose->setText(close);
        return;
    }
    EnableStart(true);
    m_btnStart->setText(m_keeper.Paused() ? QStringLiteral("Co&ntinue") : QStringLiteral("&Pause"));
    m_btnClose->setText(QStringLiteral("Cance&l"));
}

void CCheckDlg::EnableStart(bool enable)
{
    // Disabled, the button hands its focus on to Cancel (and a window shown
    // during a command line's scan gives it there), where Enter, meant for
    // Pause, would cancel the run the scan starts: Start takes it back
    // unless the user has moved it meanwhile.
    if (!enable) {
        if (m_btnStart->isEnabled() && (m_btnStart->hasFocus() || !focusWidget()))
            m_bStartFocusLent = true;
        m_btnStart->setEnabled(false);
        return;
    }
    m_btnStart->setEnabled(true);
    if (std::exchange(m_bStartFocusLent, false) && (!focusWidget() || focusWidget() == m_btnClose))
        m_btnStart->setFocus();
}

// --- Layout ---------------------------------------------------------------

int CCheckDlg::LogLeastHeight() const
{
    const int lines = 5 * QFontMetrics(m_editLog->font()).lineSpacing();
    const int margins = 2 * (m_editLog->frameWidth() + static_cast<int>(m_editLog->document()->documentMargin()));
    return lines + margins + m_editLog->horizontalScrollBar()->sizeHint().height();
}

void CCheckDlg::LayOutControls()
{
    // The page fills the window, and is never smaller than the floor: a
    // window smaller than that shows scroll bars, which take room of their own.
    const QSize client = size();
    const QSize floor = FloorSize(m_units, LogLeastHeight());
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_scroll);
    QSize view = client;
    const bool across = floor.width() > view.width();
    if (across)
        view.rheight() -= bar;
    if (floor.height() > view.height()) {
        view.rwidth() -= bar;
        if (!across && floor.width() > view.width())
            view.rheight() -= bar;
    }
    m_scroll->setGeometry(rect());
    m_page->resize(view.expandedTo(floor));
    const ControlRects rects = LayoutControls(m_units, m_page->size());
    m_editFolder->setGeometry(rects.folder);
    m_btnBrowse->setGeometry(rects.browse);
    m_editLog->setGeometry(AlignFrameToDevicePixels(rects.log, devicePixelRatioF()));
    m_progress->setGeometry(rects.progress);
    m_btnStart->setGeometry(rects.start);
    m_btnClose->setGeometry(rects.close);
}

void CCheckDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (m_bLayoutReady && !isMinimized())
        LayOutControls();
}

void CCheckDlg::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    CheckFrameOnScreen();
}

void CCheckDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    switch (event->type()) {
    case QEvent::ActivationChange:
        CheckFrameOnScreen();
        break;
    case QEvent::FontChange:
        // The template is measured in the font.
        m_units = DialogUnits(font());
        setMinimumSize(LeastSize(m_units).boundedTo(screen()->availableGeometry().size()));
        LayOutControls();
        break;
    default:
        break;
    }
}

void CCheckDlg::paintEvent(QPaintEvent* event)
{
    if (!isMinimized() || m_hIcon.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int side = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    painter.drawPixmap((width() - side + 1) / 2, (height() - side + 1) / 2, m_hIcon.pixmap(side, side));
}
