#pragma once

#include "LogLineKind.h"

#include <QByteArray>
#include <QList>
#include <QPlainTextEdit>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QTextBlock;

// The log box: a read-only view of the run's log text that follows the newest
// line only while the user has left it at the end, scrolls sideways for long
// paths, lines the paths up behind the "[index/count]" column and offers the
// text for copying and saving.
class LogBox final : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit LogBox(QWidget* parent = nullptr);

    // Appends a piece of the run's log text, in the bytes the run wrote.
    void AppendLog(std::string_view bytes);
    void ClearLog();

    // Moves the tab stop behind the widest "[count/count]" a run over
    // `count` files writes, and never nearer than 40 dialog units.
    void FitTabStop(size_t count);

    // The text as shown, in UTF-8, each line ending in LF.
    QByteArray ShownText() const;

    // Actions the context menu offers after Copy and Select All.
    void AddMenuAction(QAction* action) { m_menuActions.append(action); }

    // The view filter: only failed files' lines, notes and the summary are
    // shown; lines still in progress, stopped or passed are hidden.
    void SetOnlyFailed(bool only);
    bool OnlyFailed() const { return m_onlyFailed; }

    // Whether new lines scroll into view: the user has not scrolled away
    // from the end.
    bool FollowsEnd() const;

    // The exact bytes of the path on a file's line, read back from the form
    // the line shows; nothing for other lines.
    std::optional<std::string> PathOfLine(const QTextBlock& block) const;
    // The failed files' paths, each ended by a NUL byte, as vellark-cli's
    // --failed-list writes them for --files-from FILE -0.
    std::string FailedList() const;
    // What Copy takes, or, `forDrag`, what a dragged selection carries: the
    // shown lines of the selection, and for a drag the file URLs of its
    // files' lines too, so that a file manager takes the files.
    QMimeData* SelectionMime(bool forDrag) const;

signals:
    // The menu's Open Containing Folder, on the line of this file.
    void openFolderAsked(const std::string& file);
    // The menu's Save Failed List.
    void saveFailedListAsked();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Under the filter, the keys move the cursor and the selection over the
    // shown lines only. The Menu key and Shift+F10 open the menu at the
    // cursor's line.
    void keyPressEvent(QKeyEvent* event) override;
    // A drag of the selection starts here: its data carries file URLs.
    void mouseMoveEvent(QMouseEvent* event) override;
    // Copy (and a dragged selection) takes the shown lines of the selection
    // only: what the user sees selected is what the user gets.
    QMimeData* createMimeDataFromSelection() const override;

private:
    // A cursor that came to rest on a hidden line goes on to the next shown
    // line in the direction it moved, or back if none is there.
    void KeepCursorOnShownLines(bool forward);
    void ApplyTabStop();
    // Shows or hides the lines from block `first` on, as the filter says.
    void ApplyFilter(int first);
    void ScrollToEnd();
    static LogLineKind KindOf(const QTextBlock& block);
    bool HasFailed() const;

    // The view is at the end, or was when the content last grew: reaching
    // the end by any means (keys, wheel, dragging the slider there) sets it,
    // moving away from the end clears it.
    bool m_follow = true;
    size_t m_tabCount = 0;
    QList<QAction*> m_menuActions;
    bool m_onlyFailed = false;
    bool m_inMouseMove = false; // a drag that starts now asks for the selection's data
    QAction* m_actOnlyFailed = nullptr;
    class QSyntaxHighlighter* m_highlighter = nullptr; // failed lines in red
};
