#include "LogBox.h"

#include "DialogLayout.h"
#include "LogLineKind.h"
#include "run/LogEscape.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>

namespace {

// A file's URL from its path's bytes, percent-encoded as they are, so that
// a name that is not UTF-8 reaches the file manager unchanged.
QUrl FileUrl(const std::string& path)
{
    return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

// A path as text to paste: itself when it is UTF-8, else the log's form,
// which reads back to its bytes.
QString PathText(const std::string& path)
{
    if (IsValidUtf8(path))
        return QString::fromStdString(path);
    std::string shown;
    AppendEscapedForLog(shown, path);
    return QString::fromStdString(EscapeForLogBox(shown));
}

LogLineKind Classify(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    return ClassifyLogLine(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// Failed files' lines in red. Qt 6.4 has no palette role for it, so the red
// is chosen for the box's base colour: dark on a light base, light on a dark
// one. Only the look changes: the text, and what Copy and Save write, stay.
class FailedLineHighlighter final : public QSyntaxHighlighter {
public:
    FailedLineHighlighter(QTextDocument* document, const QWidget* box)
        : QSyntaxHighlighter(document)
        , m_box(box)
    {
    }

protected:
    void highlightBlock(const QString& text) override
    {
        // Kept with the line, so the filter need not read every line again.
        const LogLineKind kind = Classify(text);
        setCurrentBlockState(static_cast<int>(kind));
        if (kind != LogLineKind::Failed)
            return;
        const bool darkBase = m_box->palette().color(QPalette::Base).lightnessF() < 0.5;
        setFormat(0, static_cast<int>(text.size()), darkBase ? QColor(0xFF, 0x7B, 0x72) : QColor(0xB3, 0x14, 0x12));
    }

private:
    const QWidget* m_box;
};

} // namespace

LogBox::LogBox(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Reached with Tab, so the keyboard can scroll and copy; Tab leaves again.
    setFocusPolicy(Qt::StrongFocus);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);

    // The range also grows when the box gets smaller or gains its
    // horizontal scroll bar; a view that follows keeps the end in sight.
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        if (m_follow)
            ScrollToEnd();
    });
    // Only a change of the position itself says where the user is: a range
    // that grows under a held slider leaves the position, and the choice, alone.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { m_follow = value >= bar->maximum(); });
    // Dragged to the end while lines came: the lines that came meanwhile
    // scroll into view on release.
    connect(bar, &QScrollBar::sliderReleased, this, [this] {
        if (m_follow)
            ScrollToEnd();
    });
    ApplyTabStop();
    m_highlighter = new FailedLineHighlighter(document(), this);
    m_actOnlyFailed = new QAction(QStringLiteral("Show &Only Failed Files"), this);
    m_actOnlyFailed->setCheckable(true);
    connect(m_actOnlyFailed, &QAction::toggled, this, &LogBox::SetOnlyFailed);
}

void LogBox::SetOnlyFailed(bool only)
{
    if (m_onlyFailed == only)
        return;
    m_onlyFailed = only;
    m_actOnlyFailed->setChecked(only);
    ApplyFilter(0);
}

void LogBox::ApplyFilter(int first)
{
    QTextDocument* doc = document();
    QTextBlock block = doc->findBlockByNumber(first);
    int from = -1;
    for (; block.isValid(); block = block.next()) {
        const LogLineKind kind = KindOf(block);
        const bool visible = !m_onlyFailed || kind == LogLineKind::Failed || kind == LogLineKind::Other;
        if (block.isVisible() == visible)
            continue;
        block.setVisible(visible);
        if (from < 0)
            from = block.position();
    }
    if (from < 0)
        return;
    // One relayout for all the lines. The text and its colours are unchanged,
    // so the highlighter, which would colour every line again, is not told.
    {
        const QSignalBlocker quiet(doc);
        doc->markContentsDirty(from, doc->characterCount() - from);
    }
    viewport()->update();
}

void LogBox::AppendLog(std::string_view bytes)
{
    const bool follow = m_follow;
    const int firstChanged = document()->blockCount() - 1;
    const std::string shown = EscapeForLogBox(bytes);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
    if (m_onlyFailed)
        ApplyFilter(firstChanged);
    if (follow)
        ScrollToEnd();
}

void LogBox::ClearLog()
{
    clear();
    m_follow = true;
    ScrollToEnd();
}

bool LogBox::FollowsEnd() const
{
    return m_follow;
}

void LogBox::ScrollToEnd()
{
    QScrollBar* bar = verticalScrollBar();
    if (bar->isSliderDown())
        return; // the user holds the slider
    bar->setValue(bar->maximum());
    m_follow = true;
}

void LogBox::FitTabStop(size_t count)
{
    m_tabCount = count;
    ApplyTabStop();
}

void LogBox::ApplyTabStop()
{
    const QFontMetrics metrics(font());
    int digit = 0;
    for (char c = '0'; c <= '9'; ++c)
        digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
    int digits = 1;
    for (size_t n = m_tabCount; n >= 10; n /= 10)
        ++digits;
    // The blank keeps the path off the bracket; a label reaching the stop
    // itself would send its tab on to the next stop.
    const int label = metrics.horizontalAdvance(QStringLiteral("[/] ")) + 2 * digits * digit;
    const int stop = std::max(DialogUnits(font()).X(40), label);
    if (tabStopDistance() != stop)
        setTabStopDistance(stop);
}

QByteArray LogBox::ShownText() const
{
    if (m_onlyFailed) {
        // What the filter shows, line by line.
        QString text;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            if (block.isVisible())
                text += block.text() + QLatin1Char('\n');
        return text.toUtf8();
    }
    QString text = document()->toRawText();
    if (text.isEmpty())
        return {};
    // Lines are kept apart by paragraph separators; the log's own are escaped.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text += QLatin1Char('\n');
    return text.toUtf8();
}

void LogBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        const QPoint at = cursorRect().bottomLeft();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at));
        contextMenuEvent(&menu);
        return;
    }
    const int before = textCursor().position();
    QPlainTextEdit::keyPressEvent(event);
    if (m_onlyFailed)
        KeepCursorOnShownLines(textCursor().position() >= before);
}

void LogBox::KeepCursorOnShownLines(bool forward)
{
    QTextCursor cursor = textCursor();
    const QTextBlock at = cursor.block();
    if (at.isVisible())
        return;
    const auto shownFrom = [](QTextBlock block, bool ahead) {
        while (block.isValid() && !block.isVisible())
            block = ahead ? block.next() : block.previous();
        return block;
    };
    QTextBlock shown = shownFrom(at, forward);
    if (!shown.isValid())
        shown = shownFrom(at, !forward);
    if (!shown.isValid())
        return; // nothing is shown
    const int column = std::min(cursor.positionInBlock(), shown.length() - 1);
    cursor.setPosition(shown.position() + column,
                       cursor.hasSelection() ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void LogBox::mouseMoveEvent(QMouseEvent* event)
{
    m_inMouseMove = true;
    QPlainTextEdit::mouseMoveEvent(event);
    m_inMouseMove = false;
}

QMimeData* LogBox::createMimeDataFromSelection() const
{
    return SelectionMime(m_inMouseMove);
}

QMimeData* LogBox::SelectionMime(bool forDrag) const
{
    const QTextCursor cursor = textCursor();
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QStringList parts;
    QList<QUrl> urls;
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        if (!block.isVisible())
            continue; // hidden by the filter: not what the user selected
        const int from = std::max(start, block.position()) - block.position();
        const int to = std::min(end, block.position() + block.length() - 1) - block.position();
        parts << block.text().mid(from, to - from);
        if (forDrag && to > from)
            if (const std::optional<std::string> path = PathOfLine(block))
                urls << FileUrl(*path);
    }
    auto* mime = new QMimeData;
    mime->setText(parts.join(QLatin1Char('\n')));
    if (!urls.isEmpty())
        mime->setUrls(urls);
    return mime;
}

std::optional<std::string> LogBox::PathOfLine(const QTextBlock& block) const
{
    const QByteArray line = block.text().toUtf8();
    const std::string_view shown = ShownPath(std::string_view(line.constData(), static_cast<size_t>(line.size())));
    if (shown.empty())
        return std::nullopt;
    return ReadBackLogForm(shown);
}

LogLineKind LogBox::KindOf(const QTextBlock& block)
{
    // The highlighter's note of the kind, unless it has not seen the line.
    const int state = block.userState();
    return state >= 0 ? static_cast<LogLineKind>(state) : Classify(block.text());
}

bool LogBox::HasFailed() const
{
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        if (KindOf(block) == LogLineKind::Failed)
            return true;
    return false;
}

std::string LogBox::FailedList() const
{
    std::string list;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (KindOf(block) != LogLineKind::Failed)
            continue;
        if (const std::optional<std::string> path = PathOfLine(block)) {
            list += *path;
            list += '\0';
        }
    }
    return list;
}

void LogBox::contextMenuEvent(QContextMenuEvent* event)
{
    // The line clicked, or from the keyboard the cursor's line.
    const QTextBlock line
        = event->reason() == QContextMenuEvent::Mouse ? cursorForPosition(event->pos()).block() : textCursor().block();
    const std::optional<std::string> path = line.isVisible() ? PathOfLine(line) : std::nullopt;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("&Copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(textCursor().hasSelection());
    connect(copy, &QAction::triggered, this, &QPlainTextEdit::copy);
    QAction* selectAll = menu->addAction(QStringLiteral("Select &All"));
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setEnabled(!document()->isEmpty());
    connect(selectAll, &QAction::triggered, this, &QPlainTextEdit::selectAll);
    if (path) {
        menu->addSeparator();
        connect(menu->addAction(QStringLiteral("Open Containing Fol&der")), &QAction::triggered, this,
                [this, file = *path] { emit openFolderAsked(file); });
        connect(menu->addAction(QStringLiteral("Copy &Path")), &QAction::triggered, this, [file = *path] {
            auto* mime = new QMimeData;
            mime->setText(PathText(file));
            mime->setUrls({FileUrl(file)});
            QApplication::clipboard()->setMimeData(mime);
        });
    }
    menu->addSeparator();
    menu->addAction(m_actOnlyFailed);
    menu->addSeparator();
    menu->addActions(m_menuActions);
    QAction* saveFailed = menu->addAction(QStringLiteral("Save &Failed List\u2026"));
    saveFailed->setEnabled(HasFailed());
    connect(saveFailed, &QAction::triggered, this, &LogBox::saveFailedListAsked);
    menu->popup(event->globalPos());
    event->accept();
}

void LogBox::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        ApplyTabStop();
    if (event->type() == QEvent::PaletteChange)
        m_highlighter->rehighlight(); // the red that reads on the new base
}
