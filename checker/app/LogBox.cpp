#include "LogBox.h"

#include "DialogLayout.h"
#include "run/LogEscape.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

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
}

void LogBox::AppendLog(std::string_view bytes)
{
    const bool follow = m_follow;
    const std::string shown = EscapeForLogBox(bytes);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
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
    QString text = document()->toRawText();
    if (text.isEmpty())
        return {};
    // Lines are kept apart by paragraph separators; the log's own are escaped.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text += QLatin1Char('\n');
    return text.toUtf8();
}

void LogBox::contextMenuEvent(QContextMenuEvent* event)
{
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
    if (!m_menuActions.isEmpty()) {
        menu->addSeparator();
        menu->addActions(m_menuActions);
    }
    menu->popup(event->globalPos());
    event->accept();
}

void LogBox::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        ApplyTabStop();
}
