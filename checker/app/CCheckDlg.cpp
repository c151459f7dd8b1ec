#include "CCheckDlg.h"

#include "AppIcon.h"

#include "run/TestRun.h"
#include "scan/FolderScan.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace {

const char* const kBrowseTitle = "Choose a folder to scan for flac files:";

// The window's template is laid out in dialog units, so it scales with the
// font: a horizontal unit is a quarter of the average character width, a
// vertical one an eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int alphabet
            = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        m_baseX = std::max(1, (alphabet / 26 + 1) / 2);
        m_baseY = std::max(1, metrics.height());
    }
    int X(int units) const { return MulDiv(units, m_baseX, 4); }
    int Y(int units) const { return MulDiv(units, m_baseY, 8); }
    QRect Rect(int x, int y, int cx, int cy) const { return {X(x), Y(y), X(cx), Y(cy)}; }

private:
    static int MulDiv(int value, int numerator, int denominator)
    {
        return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
    }
    int m_baseX = 1;
    int m_baseY = 1;
};

class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A position and the serial of its range share one word, so the window never
// pairs one file's position with another file's range.
constexpr int kPositionBits = 40;
constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
constexpr uint32_t kSerialMask = (uint32_t{1} << (64 - kPositionBits)) - 1;

uint64_t PackProgress(uint32_t serial, int64_t value)
{
    const uint64_t position = value <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(value), kPositionMask);
    return (uint64_t{serial & kSerialMask} << kPositionBits) | position;
}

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

constexpr int kViewIntervalMs = 16; // about one screen refresh

} // namespace

CCheckDlg::CCheckDlg(std::vector<std::string> cmdLine, std::unique_ptr<IFolderChooser> chooser, QWidget* parent)
    : QDialog(parent)
    , m_cmdLine(std::move(cmdLine))
    , m_chooser(std::move(chooser))
{
    m_hIcon = LoadAppIcon();
    setWindowTitle(QStringLiteral("Vellark"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    CreateControls();

    m_viewTimer.setInterval(kViewIntervalMs);
    connect(&m_viewTimer, &QTimer::timeout, this, &CCheckDlg::DrainRunView);
}

CCheckDlg::~CCheckDlg()
{
    EndWorker();
}

void CCheckDlg::EndWorker()
{
    // Normally the window only closes after its worker has ended. The worker
    // never waits for this thread, so the join is short.
    if (m_worker.joinable()) {
        m_control.m_bKeepRunning = false;
        m_control.m_hPauseEvent.Set();
        m_worker.join();
    }
}

void CCheckDlg::CreateControls()
{
    const DialogUnits units(font());

    // In the template's order, which is also the tab order.
    m_btnStart = new QPushButton(QStringLiteral("Start"), this);
    m_btnStart->setObjectName(QStringLiteral("1"));
    m_btnStart->setGeometry(units.Rect(287, 229, 50, 13));
    m_btnStart->setDefault(true);

    m_btnClose = new QPushButton(QStringLiteral("Close"), this);
    m_btnClose->setObjectName(QStringLiteral("2"));
    m_btnClose->setGeometry(units.Rect(343, 229, 50, 13));

    m_editFolder = new QLineEdit(this);
    m_editFolder->setObjectName(QStringLiteral("1004"));
    m_editFolder->setGeometry(units.Rect(7, 7, 329, 13));
    m_editFolder->setReadOnly(true);
    m_editFolder->setAlignment(Qt::AlignCenter);
    m_editFolder->setFocusPolicy(Qt::ClickFocus);

    m_btnBrowse = new QPushButton(QStringLiteral("Browse"), this);
    m_btnBrowse->setObjectName(QStringLiteral("1005"));
    m_btnBrowse->setGeometry(units.Rect(343, 7, 50, 13));

    m_editLog = new QPlainTextEdit(this);
    m_editLog->setObjectName(QStringLiteral("1006"));
    m_editLog->setGeometry(units.Rect(7, 27, 386, 196));
    m_editLog->setReadOnly(true);
    m_editLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_editLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_editLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editLog->setFocusPolicy(Qt::ClickFocus);
    m_editLog->setUndoRedoEnabled(false);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("1007"));
    m_progress->setWindowTitle(QStringLiteral("Progress1"));
    m_progress->setGeometry(units.Rect(7, 229, 273, 13));
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);

    // Drops belong to the window, not to the text boxes.
    for (QWidget* child :
         {static_cast<QWidget*>(m_editFolder), static_cast<QWidget*>(m_editLog), m_editLog->viewport()})
        child->setAcceptDrops(false);

    connect(m_btnStart, &QPushButton::clicked, this, &CCheckDlg::OnOK);
    connect(m_btnClose, &QPushButton::clicked, this, &CCheckDlg::OnCancel);
    connect(m_btnBrowse, &QPushButton::clicked, this, &CCheckDlg::OnBrowse);

    // The template's size is that of the client area. The least size is
    // held for the client area too: the frame a window manager adds is not
    // known for certain before the window is up.
    resize(units.X(400), units.Y(249));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    m_editLog->setTabStopDistance(units.X(40));
}

void CCheckDlg::setVisible(bool visible)
{
    if (visible && !m_bInitDone) {
        m_bInitDone = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CCheckDlg::OnInitDialog()
{
    if (!m_hIcon.isNull())
        setWindowIcon(m_hIcon);
    setAcceptDrops(true);

    // Each argument is one path: the shell has already taken the quotes off,
    // and a name may contain blanks and quote characters of its own.
    if (!m_cmdLine.empty()) {
        for (const std::string& path : m_cmdLine)
            AddPath(path);
        if (!m_control.m_fileList.Empty() && !m_control.m_bBusy)
            StartRun();
    }

    m_rcLastWindow = geometry();
    m_bLayoutReady = true;
}

void CCheckDlg::AddPath(const std::string& path)
{
    // A path that cannot be asked about is treated as a folder, which then
    // yields nothing.
    struct stat info { };
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        ScanFolder(m_control.m_fileList, path);
    else if (IsFlacName(path))
        AddToQueue(m_control.m_fileList, path);
}

void CCheckDlg::StartRun()
{
    // The previous worker, if not yet joined, has cleared m_bBusy and has only
    // its last non-blocking reports left, so this join does not wait on us.
    if (m_worker.joinable())
        m_worker.join();
    m_control.m_bBusy = true;
    m_control.m_bKeepRunning = true;
    const uint64_t run = ++m_runSerial;
    m_viewTimer.start();
    m_worker = std::thread([this, run] {
        TestRunThread(m_control, *this);
        QMetaObject::invokeMethod(
            this, [this, run] { OnWorkerEnded(run); }, Qt::QueuedConnection);
    });
}

void CCheckDlg::OnWorkerEnded(uint64_t run)
{
    if (run != m_runSerial)
        return; // a newer run's start has joined it already
    m_worker.join();
    m_viewTimer.stop();
    DrainRunView();
    emit workerEnded();
    if (m_bClosePending) {
        m_bClosePending = false;
        QDialog::reject();
    }
}

void CCheckDlg::OnOK()
{
    if (m_control.m_bBusy) {
        if (m_control.m_hPauseEvent.IsSet())
            m_control.m_hPauseEvent.Reset();
        else
            m_control.m_hPauseEvent.Set();
        RefreshButtons();
        return;
    }
    const QString folder = m_editFolder->text();
    if (folder.isEmpty())
        return;
    m_control.m_fileList.Clear();
    {
        WaitCursor wait;
        ScanFolder(m_control.m_fileList, QFile::encodeName(folder).toStdString());
    }
    StartRun();
}

void CCheckDlg::reject()
{
    OnCancel();
}

void CCheckDlg::OnCancel()
{
    if (m_control.m_bBusy) {
        // The flag goes first: a worker woken at the gate must find it cleared,
        // or it would decode on until it next looks.
        m_control.m_bKeepRunning = false;
        m_control.m_hPauseEvent.Set();
        return;
    }
    // The run is over, but its worker may still be delivering its last
    // reports: the window closes once that worker has ended.
    if (m_worker.joinable()) {
        m_bClosePending = true;
        return;
    }
    QDialog::reject();
}

void CCheckDlg::OnBrowse()
{
    const std::optional<QString> folder = m_chooser->ChooseFolder(this, QString::fromLatin1(kBrowseTitle));
    if (!folder || folder->isEmpty())
        return;
    m_editFolder->setText(*folder);
    // Show the end of a long path: that is the part that tells folders apart.
    m_editFolder->setCursorPosition(static_cast<int>(folder->size()));
}

void CCheckDlg::OnDropFiles(const std::vector<std::string>& paths)
{
    if (!m_control.m_bBusy)
        m_control.m_fileList.Clear();
    WaitCursor wait;
    for (const std::string& path : paths)
        AddPath(path);
    if (!m_control.m_fileList.Empty() && !m_control.m_bBusy)
        StartRun();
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
    if (!IsFileDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    std::vector<std::string> paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths.push_back(LocalPathBytes(url));
    event->acceptProposedAction();
    OnDropFiles(paths);
}

// --- The worker's reports -------------------------------------------------

void CCheckDlg::Enqueue(ViewOp op)
{
    std::lock_guard lock(m_opsMutex);
    m_ops.push_back(std::move(op));
}

void CCheckDlg::ShowLog(std::string_view text)
{
    // The text only grows within a run, so only its new tail travels.
    if (text.size() < m_logSent || text.empty()) {
        m_logSent = 0;
        Enqueue({ViewOp::ClearLog, {}, 0, 0});
        if (text.empty())
            return;
    }
    size_t end = text.size();
    if (text[end - 1] == '\r')
        --end; // keep a line break's two bytes together
    if (end > m_logSent) {
        Enqueue({ViewOp::AppendLog, std::string(text.substr(m_logSent, end - m_logSent)), 0, 0});
        m_logSent = end;
    }
}

void CCheckDlg::SetProgress(int64_t value, bool setRange)
{
    if (setRange) {
        ++m_rangeSerialMade;
        Enqueue({ViewOp::SetRange, {}, value, m_rangeSerialMade});
        m_progressPacked.store(PackProgress(m_rangeSerialMade, 0), std::memory_order_release);
    } else {
        m_progressPacked.store(PackProgress(m_rangeSerialMade, value), std::memory_order_release);
    }
}

void CCheckDlg::UpdateButtons()
{
    Enqueue({ViewOp::Buttons, {}, 0, 0});
}

void CCheckDlg::DrainRunView()
{
    std::vector<ViewOp> ops;
    {
        std::lock_guard lock(m_opsMutex);
        ops.swap(m_ops);
    }
    std::string pending; // neighbouring tails go into the log box at once
    for (ViewOp& op : ops) {
        if (op.kind == ViewOp::AppendLog) {
            pending += op.text;
            continue;
        }
        if (!pending.empty()) {
            AppendToLog(pending);
            pending.clear();
        }
        switch (op.kind) {
        case ViewOp::ClearLog:
            m_editLog->clear();
            break;
        case ViewOp::SetRange:
            ApplyRange(op.value, op.serial);
            break;
        case ViewOp::Buttons:
            ApplyProgress();
            RefreshButtons();
            break;
        case ViewOp::AppendLog:
            break;
        }
    }
    if (!pending.empty())
        AppendToLog(pending);
    ApplyProgress();
}

void CCheckDlg::AppendToLog(const std::string& bytes)
{
    QString text = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QTextCursor cursor(m_editLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // Keep the last line in view, as a growing log is read from its end.
    QScrollBar* bar = m_editLog->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void CCheckDlg::ApplyRange(int64_t total, uint32_t serial)
{
    m_rangeSerialShown = serial & kSerialMask;
    m_progressTotal = std::max<int64_t>(total, 0);
    m_progressShift = 0;
    while ((m_progressTotal >> m_progressShift) > INT_MAX)
        ++m_progressShift;
    // A range of 0..0 would make the bar an animated busy indicator.
    m_progress->setRange(0, std::max(1, static_cast<int>(m_progressTotal >> m_progressShift)));
    m_progress->setValue(0);
}

void CCheckDlg::ApplyProgress()
{
    const uint64_t packed = m_progressPacked.load(std::memory_order_acquire);
    if ((packed >> kPositionBits) != m_rangeSerialShown)
        return;
    const int64_t position = std::min(static_cast<int64_t>(packed & kPositionMask), m_progressTotal);
    const int value = static_cast<int>(position >> m_progressShift);
    if (m_progress->value() != value)
        m_progress->setValue(value);
}

void CCheckDlg::RefreshButtons()
{
    if (!m_control.m_bBusy) {
        m_btnStart->setText(QStringLiteral("Start"));
        m_btnClose->setText(QStringLiteral("Close"));
        return;
    }
    m_btnStart->setText(m_control.m_hPauseEvent.IsSet() ? QStringLiteral("Pause") : QStringLiteral("Continue"));
    m_btnClose->setText(QStringLiteral("Cancel"));
}

// --- Layout ---------------------------------------------------------------

void CCheckDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (!m_bLayoutReady || isMinimized())
        return;
    const QRect now = geometry();
    const int dx = now.width() - m_rcLastWindow.width();
    const int dy = now.height() - m_rcLastWindow.height();
    // Each control keeps its distance to the edges it is anchored to, so any
    // sequence of resizes adds up.
    const auto shift = [](QWidget* control, int left, int top, int right, int bottom) {
        control->setGeometry(control->geometry().adjusted(left, top, right, bottom));
    };
    shift(m_editFolder, 0, 0, dx, 0);
    shift(m_btnBrowse, dx, 0, dx, 0);
    shift(m_editLog, 0, 0, dx, dy);
    shift(m_progress, 0, dy, dx, dy);
    shift(m_btnStart, dx, dy, dx, dy);
    shift(m_btnClose, dx, dy, dx, dy);
    m_rcLastWindow = now;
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
