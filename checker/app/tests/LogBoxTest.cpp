// The log box: what it shows of the run's bytes, how it scrolls during a run,
// its tab stop, the keyboard, its menu, and saving the log.
#include "AppTestSupport.h"

#include "LogBox.h"
#include "LogLineKind.h"
#include "SaveFile.h"
#include "run/LogEscape.h"
#include "run/LogLines.h"

#include "testsupport/TempDir.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextLayout>

#include <QWheelEvent>
#include <utility>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <cmath>
#include <fstream>

namespace {

// Reads the bytes as UTF-8 through fromStdString, so expected strings decode the same way as the
// box's shown text when the two are compared.
QString Q(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

// Binary mode keeps every byte, with no newline translation. A file that cannot be opened leaves
// the iterator range empty, so the result is an empty string rather than an error.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the numbered lines from..to inclusive, each ending in LF, then appends tail. For example,
// Lines(1, 2) gives "[1/9999]\tline 1...OK\n[2/9999]\tline 2...OK\n". When from > to, only tail is
// returned.
std::string Lines(int from, int to, const std::string& tail = "")
{
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += '['; // appended, not prepended: GCC 12 warns on "[" + string (-Wrestrict)
        text += std::to_string(i) + "/9999]\tline " + std::to_string(i) + "...OK\n";
    }
    return text + tail;
}

// A log box of a fixed size, shown on its own.
struct ShownBox {
    // The scroll bar's range depends on the viewport's real size, so the box is given a fixed size
    // and shown. If the window is never exposed, the whole run stops rather than checking scroll
    // values of a widget that was never laid out.
    ShownBox()
    {
        box.resize(400, 200);
        box.show();
        if (!QTest::qWaitForWindowExposed(&box))
            qFatal("log box not shown");
    }
    // The view counts as at the end when this bar's value equals its maximum; the scrolling checks
    // compare those two values.
    QScrollBar* Bar() { return box.verticalScrollBar(); }
    LogBox box;
};

// The context menu the log box opens on a right-click.
QMenu* OpenMenu(LogBox& box, QPoint where = QPoint(10, 10))
{
    // The position is in viewport coordinates and the global position is mapped from it, as a real
    // right-click would report it.
    QContextMenuEvent event(QContextMenuEvent::Mouse, where, box.viewport()->mapToGlobal(where));
    QCoreApplication::sendEvent(box.viewport(), &event);
    // sendEvent is synchronous, so a menu the box opens as a popup is already the active popup
    // here. If nothing opened, the result is null.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Removing '&' strips mnemonic markers, so captions compare as plain words. A separator has empty
// text, which is why the expected caption lists contain "".
QStringList Captions(const QMenu* menu)
{
    QStringList captions;
    for (const QAction* action : menu->actions())
        captions << action->text().remove(QLatin1Char('&'));
    return captions;
}

QAction* Find(const QMenu* menu, const QString& caption)
{
    for (QAction* action : menu->actions())
        if (action->text().remove(QLatin1Char('&')) == caption)
            return action;
    // qFatal ends the process, so the return below it only completes the function.
    qFatal("no menu item %s", qPrintable(caption));
    return nullptr;
}

// The middle of a line of the box, where a click lands on it.
QPoint PointOnLine(LogBox& box, int line)
{
    // cursorRect is in viewport coordinates, the same ones OpenMenu takes. The cursor sits at the
    // start of the block numbered line, so the point lands on that line.
    return box.cursorRect(QTextCursor(box.document()->findBlockByNumber(line))).center();
}

// The desktop's side, recording the folders asked for.
struct FakeDesktop final : IDesktopSignals {
    void LauncherProgress(bool, double, size_t) override { }
    void Notify(const QString&, const QString&, std::function<void()>) override { }
    void OpenContainingFolder(const std::string& file) override { opened.push_back(file); }
    // Kept in call order, so a test can compare the whole list or only back() for the latest
    // request.
    std::vector<std::string> opened;
};

QUrl UrlOfBytes(const std::string& path)
{
    return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

} // namespace

// Each private slot runs as one test, and a slot ending in _data supplies the rows for the slot of
// the same name without that suffix.
class LogBoxTest : public QObject {
    Q_OBJECT

private slots:
    void escapesWhatCannotBeShown_data()
    {
        // Each row pairs the raw bytes a run may write with the exact bytes the box is expected to
        // show for them.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("shown");
        const auto row
            = [](const char* name, QByteArray bytes, QByteArray shown) { QTest::newRow(name) << bytes << shown; };
        row("plain, with a tab", "[1/2]\t/a/b.flac...OK", "[1/2]\t/a/b.flac...OK");
        row("LF is the line break", "a...OK\nb...", "a...OK\nb...");
        row("Latin-1 name", "caf\xE9 latin1.flac", "caf\\xE9 latin1.flac");
        row("UTF-8 name", "caf\xC3\xA9 \xE2\x99\xAA \xF0\x9F\x8E\xB5.flac",
            "caf\xC3\xA9 \xE2\x99\xAA \xF0\x9F\x8E\xB5.flac");
        // CR is shown as an uppercase hex escape while LF stays the real line break. So CR LF
        // becomes the escape followed by a break, and only LF can end a line.
        row("CR, and CR LF", "a\rc\r\nd", "a\\x0Dc\\x0D\nd");
        // The explicit length of 8 keeps the embedded NUL and the 'z' after it; the length is
        // counted as ESC, '[', '3', '1', 'm', DEL, NUL, 'z'.
        row("controls that reach the window", QByteArray("\x1B[31m\x7F\0z", 8), "\\x1B[31m\\x7F\\x00z");
        // Backslash escapes already written by the run pass through unchanged; the box does not
        // escape a backslash a second time.
        row("escapes made by the run stay", "a\\\\b\\n\\x1b", "a\\\\b\\n\\x1b");
        row("overlong form", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF");
        row("surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80");
        row("beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80");
        row("cut-off sequence, then ASCII", "\xE2\x82x\xF0\x9F", "\\xE2\\x82x\\xF0\\x9F");
        row("lone continuation bytes", "\x80\xBF", "\\x80\\xBF");
        row("C1 control", "a\xC2\x85z", "a\\xC2\\x85z");
        row("line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9");
        row("right-to-left override", "\xE2\x80\xAEgalf.exe", "\\xE2\\x80\\xAEgalf.exe");
        row("noncharacter the text box breaks at", "a\xEF\xB7\x90z", "a\\xEF\\xB7\\x90z");
        row("object placeholder", "a\xEF\xBF\xBCz", "a\\xEF\\xBF\\xBCz");
        // Paired with the row before it, this row pins the upper edge: a valid sequence at the top
        // of the range passes through, and one beyond it is escaped byte by byte.
        row("highest code point", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD");
    }

    void escapesWhatCannotBeShown()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, shown);
        // The length is passed explicitly because rows hold NUL bytes that a terminator-based
        // conversion would cut off.
        const std::string out = EscapeForLogBox(std::string_view(bytes.constData(), size_t(bytes.size())));
        QCOMPARE(QByteArray::fromStdString(out), shown);
    }

    void everyFileKeepsOneLine()
    {
        // Names with everything that could split a line or merge two, in
        // their lines as the run writes them.
        const std::string names[] = {"new\nline", "carriage\rreturn", "para\xE2\x80\xA9graph", "frame\xEF\xB7\x91mark",
                                     "caf\xE9",   "tab\tstays"};
        std::string log;
        QString expected;
        int i = 0;
        for (const std::string& name : names) {
            ++i;
            // Each line is written as the run writes it, with FileLineHead giving the "[i/6]\t"
            // head. The expected line is the name passed first through the run's escaping and then
            // through the box's.
            log += FileLineHead(size_t(i), 6, name) + "OK\n";
            std::string escaped;
            AppendEscapedForLog(escaped, name);
            expected += QStringLiteral("[%1/6]\t%2...OK\n").arg(i).arg(Q(EscapeForLogBox(escaped)));
        }
        // The summary has no LF, yet the expected text ends with one, so the box ends its last
        // line itself.
        log += "6 files, 0 errors";
        expected += QStringLiteral("6 files, 0 errors\n");
        LogBox box;
        // In pieces, as the run hands them over.
        const size_t half = log.find("\n[4/6]");
        box.AppendLog(std::string_view(log).substr(0, half));
        box.AppendLog(std::string_view(log).substr(half));
        // Seven blocks, six file lines plus the summary: no name split its line or merged with the
        // next.
        QCOMPARE(box.document()->blockCount(), 7);
        QCOMPARE(QString::fromUtf8(box.ShownText()), expected);
        QVERIFY(box.ShownText().endsWith("\n"));
    }

    void linesAreToldApartByTheirVerdict()
    {
        // The head ends at the last "..." in the line, so a line with nothing after it is still in
        // progress. That holds even when the path itself contains dots, as in "/a...b.flac...", or
        // when OK appears before a final "...". Lines without a "[i/n]" head, such as errors and
        // summaries, are Other.
        const std::pair<std::string_view, LogLineKind> rows[] = {
            {"cannot access '/x': No such file or directory", LogLineKind::Other},
            {"[1/4]\t/a...b.flac...", LogLineKind::InProgress}, // "..." in the path: the last ends the head
            {"[1/4]\t/a...b.flac...OK", LogLineKind::Passed},
            {"[2/4]\t/c.flac...ERROR_MD5_CHECK at 0:01", LogLineKind::Failed},
            {"[2/4]\t/c.flac...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE (Permission denied)",
             LogLineKind::Failed},
            {"[3/4]\t/x...OK...", LogLineKind::InProgress},
            {"3 files, 1 errors [2]", LogLineKind::Other},
            {"cancelled: 1 of 4 files not checked", LogLineKind::Other},
        };
        for (const auto& [line, kind] : rows)
            QCOMPARE(ClassifyLogLine(line), kind);
    }

    void failedLinesAreRedAndCanBeShownAlone()
    {
        ShownBox shown;
        LogBox& box = shown.box;
        // The log ends in the middle of c's line, with no verdict and no LF, so that line is still
        // under way.
        const std::string log = "[1/4]\t/a.flac...OK\n[2/4]\t/b.flac...ERROR_MD5_CHECK\n"
                                "cannot access '/x': No such file or directory\n[3/4]\t/c.flac...";
        box.AppendLog(log);
        const QByteArray all = box.ShownText();
        // Red only where a file failed, in a red that reads on the base colour.
        const auto colourOf = [&box](int line) {
            const QTextBlock block = box.document()->findBlockByNumber(line);
            const QList<QTextLayout::FormatRange> formats = block.layout()->formats();
            // A block with no format range reads as an invalid QColor, meaning the default colour.
            // Otherwise the first range's foreground is taken as the line's colour.
            return formats.isEmpty() ? QColor() : formats.front().format.foreground().color();
        };
        QVERIFY(!colourOf(0).isValid());
        const QColor red = colourOf(1);
        // Counts as red when the red channel is more than twice the green.
        QVERIFY(red.isValid() && red.red() > 2 * red.green());
        const QColor base = box.palette().color(QPalette::Base);
        // Lightness runs from 0 to 1, so a gap of more than 0.3 from the Base colour keeps failed
        // lines readable on light and dark palettes alike.
        QVERIFY(std::abs(red.lightnessF() - base.lightnessF()) > 0.3);
        QCOMPARE(box.ShownText(), all); // the text is unchanged by the colour

        box.SetOnlyFailed(true);
        // Under the filter, the OK line and c's line stay hidden; c's line, now ended with nothing
        // after its dots, is still in progress. The failed lines, the Other error line and the
        // summary stay shown.
        box.AppendLog("\n[4/4]\t/d.flac...ERROR_FRAME_CRC at 0:01\n3 files, 2 errors [2,3]");
        QCOMPARE(box.ShownText(),
                 QByteArray("[2/4]\t/b.flac...ERROR_MD5_CHECK\n"
                            "cannot access '/x': No such file or directory\n"
                            "[4/4]\t/d.flac...ERROR_FRAME_CRC at 0:01\n3 files, 2 errors [2,3]\n"));
        box.SetOnlyFailed(false);
        QVERIFY(box.ShownText().startsWith("[1/4]\t/a.flac...OK\n"));
        // Six blocks, for a, b, the error, c, d and the summary: the filter hides lines without
        // removing them, so turning it off brings every line back.
        QCOMPARE(box.document()->blockCount(), 6);
    }

    void filterFollowsLinesAsTheyEndAndKeepsTheRed()
    {
        ShownBox shown;
        LogBox& box = shown.box;
        const auto isRed = [&box](int line) {
            const QList<QTextLayout::FormatRange> formats = box.document()->findBlockByNumber(line).layout()->formats();
            return !formats.isEmpty() && formats.front().format.foreground().color().isValid();
        };
        // Each piece as the run hands it over, then what the filter shows and
        // how many lines the box lays out for it.
        struct Step {
            const char* piece;
            bool onlyFailed;
            const char* shown;
            // lines is the document's laid-out line count, which is expected to count only the
            // lines the filter leaves shown.
            int lines;
        };
        const Step steps[] = {
            {"[1/3]\t/a.flac...", true, "", 0}, // under way: hidden
            {"ERROR_MD5_CHECK", true, "[1/3]\t/a.flac...ERROR_MD5_CHECK\n", 1},
            {"\n[2/3]\t/b.flac...", true, "[1/3]\t/a.flac...ERROR_MD5_CHECK\n", 1},
            {"OK\n[3/3]\t/c.flac...", true, "[1/3]\t/a.flac...ERROR_MD5_CHECK\n", 1},
            {"", false, "[1/3]\t/a.flac...ERROR_MD5_CHECK\n[2/3]\t/b.flac...OK\n[3/3]\t/c.flac...\n", 3},
            {"ERROR_FRAME_CRC at 0:01\n3 files, 2 errors [1,3]", true,
             "[1/3]\t/a.flac...ERROR_MD5_CHECK\n[3/3]\t/c.flac...ERROR_FRAME_CRC at 0:01\n3 files, 2 errors [1,3]\n",
             3},
            {"", false,
             "[1/3]\t/a.flac...ERROR_MD5_CHECK\n[2/3]\t/b.flac...OK\n[3/3]\t/c.flac...ERROR_FRAME_CRC at 0:01\n"
             "3 files, 2 errors [1,3]\n",
             4},
        };
        for (const Step& step : steps) {
            box.SetOnlyFailed(step.onlyFailed);
            box.AppendLog(step.piece);
            // The filter is set before each piece is appended, so every step checks lines that end
            // while the filter is already on, not only lines filtered after the fact.
            QCOMPARE(box.ShownText(), QByteArray(step.shown));
            QCOMPARE(box.document()->lineCount(), step.lines);
        }
        // Toggling again leaves the colours as they were.
        box.SetOnlyFailed(true);
        box.SetOnlyFailed(false);
        QVERIFY(isRed(0));
        QVERIFY(!isRed(1));
        QVERIFY(isRed(2));
        QVERIFY(!isRed(3));
    }

    // Under the filter, Copy takes the shown lines of the selection, and the
    // selection keys move over the shown lines only.
    void copyTakesTheShownLines_data()
    {
        QTest::addColumn<bool>("onlyFailed");
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addColumn<QString>("copied");
        const auto ctrl = [](Qt::Key key) { return QKeyCombination(Qt::ControlModifier, key); };
        const auto shift = [](Qt::Key key) { return QKeyCombination(Qt::ShiftModifier, key); };
        // Select All under the filter copies only the three shown lines. Because the selection
        // stops at the end of the document, there is no LF after the summary.
        QTest::newRow("select all") << true << QList{ctrl(Qt::Key_A)}
                                    << QStringLiteral("[3/7]\t/c...ERROR_MD5_CHECK\n[6/7]\t/f...ERROR_MD5_CHECK\n"
                                                      "7 files, 2 errors [3,6]");
        QTest::newRow("first line") << true << QList{ctrl(Qt::Key_Home), shift(Qt::Key_Down)}
                                    << QStringLiteral("[3/7]\t/c...ERROR_MD5_CHECK\n");
        QTest::newRow("second line") << true
                                     << QList{ctrl(Qt::Key_Home), QKeyCombination(Qt::Key_Down), shift(Qt::Key_End)}
                                     << QStringLiteral("[6/7]\t/f...ERROR_MD5_CHECK");
        QTest::newRow("up from the end") << true << QList{ctrl(Qt::Key_End), shift(Qt::Key_Up), shift(Qt::Key_Home)}
                                         << QStringLiteral("[6/7]\t/f...ERROR_MD5_CHECK\n7 files, 2 errors [3,6]");
        QTest::newRow("unfiltered") << false << QList{ctrl(Qt::Key_Home), shift(Qt::Key_Down)}
                                    << QStringLiteral("[1/7]\t/a...OK\n");
    }
    void copyTakesTheShownLines()
    {
        QFETCH(bool, onlyFailed);
        QFETCH(QList<QKeyCombination>, keys);
        QFETCH(QString, copied);
        ShownBox shown;
        LogBox& box = shown.box;
        box.AppendLog("[1/7]\t/a...OK\n[2/7]\t/b...OK\n[3/7]\t/c...ERROR_MD5_CHECK\n[4/7]\t/d...OK\n"
                      "[5/7]\t/e...OK\n[6/7]\t/f...ERROR_MD5_CHECK\n[7/7]\t/g...OK\n7 files, 2 errors [3,6]");
        box.SetOnlyFailed(onlyFailed);
        box.setFocus();
        for (const QKeyCombination key : keys)
            QTest::keyClick(&box, key.key(), key.keyboardModifiers());
        // Clearing first means stale clipboard text from another test cannot satisfy the
        // comparison.
        QApplication::clipboard()->clear();
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), copied);
    }

    void followsTheEndOnlyWhileLeftThere()
    {
        ShownBox shown;
        LogBox& box = shown.box;
        // 200 lines overflow the 200-pixel-high box, so the bar gets a range and the box is
        // expected to sit at its end.
        box.AppendLog(Lines(1, 200));
        QVERIFY(shown.Bar()->maximum() > 0);
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());

        // Scrolled up, by the wheel or a page, the view stays where the user
        // put it.
        const QPoint centre = box.viewport()->rect().center();
        // An angle delta of 3 × 120 is three wheel notches, and a positive y scrolls up, away from
        // the end.
        QWheelEvent wheel(centre, box.viewport()->mapToGlobal(centre), QPoint(), QPoint(0, 3 * 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(box.viewport(), &wheel);
        QVERIFY(shown.Bar()->value() < shown.Bar()->maximum());
        box.AppendLog(Lines(201, 210));
        QVERIFY(shown.Bar()->value() < shown.Bar()->maximum());
        shown.Bar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int readingAt = shown.Bar()->value();
        QVERIFY(readingAt < shown.Bar()->maximum());
        QVERIFY(!box.FollowsEnd());
        for (int i = 211; i <= 1200; i += 100)
            box.AppendLog(Lines(i, i + 99));
        QCOMPARE(shown.Bar()->value(), readingAt);

        // Back at the end, it follows again, also when the box gets smaller
        // or a long line brings the horizontal scroll bar.
        shown.Bar()->triggerAction(QAbstractSlider::SliderToMaximum);
        QVERIFY(box.FollowsEnd());
        box.AppendLog(Lines(1201, 1300));
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());
        // Shrinking the box raises the maximum. QTRY waits for the resize to be processed before
        // the value is compared.
        box.resize(400, 120);
        QTRY_COMPARE(shown.Bar()->value(), shown.Bar()->maximum());
        // A 500-character line is wider than the 400-pixel box, so the horizontal bar appears and
        // takes height from the viewport; the view must still end at the bottom.
        box.AppendLog("[1301/9999]\t" + std::string(500, 'x') + "...OK");
        QTRY_VERIFY(box.horizontalScrollBar()->isVisible());
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());
        // The block 2 pixels above the viewport's bottom must be the last one, so the last line is
        // really visible and not hidden behind the horizontal bar.
        const QTextCursor atBottom = box.cursorForPosition(QPoint(5, box.viewport()->height() - 2));
        QCOMPARE(atBottom.blockNumber(), box.document()->blockCount() - 1);

        // Dragged to the end while lines come, the slider is let go there:
        // the view follows again, with the lines that came during the drag.
        shown.Bar()->triggerAction(QAbstractSlider::SliderToMinimum);
        QVERIFY(!box.FollowsEnd());
        // setSliderDown stands in for a held drag without any mouse events.
        shown.Bar()->setSliderDown(true);
        shown.Bar()->setValue(shown.Bar()->maximum());
        box.AppendLog(Lines(1302, 1400));
        // While the slider is held, new lines raise the maximum but leave the value where the user
        // put it.
        QVERIFY(shown.Bar()->value() < shown.Bar()->maximum()); // held where the user holds it
        // Letting go at the old end counts as at the end, so the value jumps to the new maximum,
        // past the lines that came during the drag.
        shown.Bar()->setSliderDown(false);
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());
        box.AppendLog(Lines(1401, 1500));
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());
        // Dragged away and back up, it stays where it is let go.
        shown.Bar()->setSliderDown(true);
        shown.Bar()->setValue(shown.Bar()->maximum() / 2);
        const int letGo = shown.Bar()->value();
        box.AppendLog(Lines(1501, 1600));
        shown.Bar()->setSliderDown(false);
        // Let go halfway, the value stays exactly there even though lines arrived during the drag.
        QCOMPARE(shown.Bar()->value(), letGo);
        QVERIFY(!box.FollowsEnd());

        // A new run starts at its top and follows.
        shown.Bar()->triggerAction(QAbstractSlider::SliderToMinimum);
        // Clearing resets following even though the view was scrolled to the top beforehand.
        box.ClearLog();
        QVERIFY(box.FollowsEnd());
        box.AppendLog(Lines(1, 300));
        QCOMPARE(shown.Bar()->value(), shown.Bar()->maximum());
    }

    void longLinesGetAHorizontalScrollBar()
    {
        ShownBox shown;
        LogBox& box = shown.box;
        box.AppendLog(Lines(1, 3));
        // Lets pending layout settle, so the bar's visibility reflects the three short lines.
        QCoreApplication::processEvents();
        QVERIFY(!box.horizontalScrollBar()->isVisible());
        box.AppendLog("[4/9999]\t/" + std::string(300, 'n') + "/end.flac...ERROR_MD5_CHECK");
        QTRY_VERIFY(box.horizontalScrollBar()->isVisible());
        // The verdict at the end of the line can be scrolled into view.
        const QTextBlock last = box.document()->lastBlock();
        // The horizontal range plus the viewport width must cover the last block's full width,
        // less 1 pixel for rounding. That way the right end of the line, with its verdict, can be
        // scrolled into view.
        QVERIFY(box.horizontalScrollBar()->maximum() + box.viewport()->width()
                >= box.document()->documentLayout()->blockBoundingRect(last).width() - 1);
    }

    void pathsLineUpBehindTheWidestCount_data()
    {
        QTest::addColumn<int>("count");
        // The counts have 1, 3, 4, 5 and 7 digits.
        QTest::newRow("1") << 1;
        QTest::newRow("999") << 999;
        QTest::newRow("5000") << 5000;
        QTest::newRow("20000") << 20000;
        QTest::newRow("1234567") << 1234567;
    }

    void pathsLineUpBehindTheWidestCount()
    {
        QFETCH(int, count);
        ShownBox shown;
        LogBox& box = shown.box;
        box.FitTabStop(size_t(count));
        // Even for a count of 1, the stop is no narrower than 40 horizontal dialog units of the
        // box's font.
        QVERIFY(box.tabStopDistance() >= DialogUnits(box.font()).X(40));
        const std::string widest = std::to_string(count);
        std::string log;
        // Lines are written for index 1, an all-8 index of full width, and the count itself; an
        // index above the count is dropped. For 5000, "8888" is dropped, leaving 1 and 5000. For
        // 999, "888" is kept. For 1, "8" is dropped and "1" appears twice.
        for (const std::string& index : {std::string("1"), std::string(widest.size(), '8'), widest})
            if (std::stoll(index) <= count)
                log += "[" + index + "/" + widest + "]\t/path...OK\n";
        // The unnumbered summary is the last block, and the loop below stops before it, so only
        // file lines are measured.
        box.AppendLog(log + "summary");

        // The x at which each line's path begins.
        std::vector<qreal> starts;
        for (QTextBlock block = box.document()->begin(); block != box.document()->lastBlock(); block = block.next()) {
            // Without the layout pass, block.layout() may hold no lines, and lineAt(0) would not
            // give a real position.
            box.document()->documentLayout()->blockBoundingRect(block); // lays the line out
            const int tab = block.text().indexOf(QLatin1Char('\t'));
            // The x just after the tab is where the path begins on the drawn line.
            starts.push_back(block.layout()->lineAt(0).cursorToX(tab + 1));
        }
        QVERIFY(!starts.empty());
        for (qreal x : starts)
            QCOMPARE(x, starts.front());
        // Every path starts one tab stop in from the document margin, so each "[i/n]" head fits
        // within the first stop.
        QCOMPARE(starts.front(), box.document()->documentMargin() + box.tabStopDistance());
    }

    void tabStopGrowsWithTheQueueDuringARun()
    {
        // 1000 files: a run whose count reaches four digits after a drop.
        LogBox box;
        box.FitTabStop(9);
        const qreal nine = box.tabStopDistance();
        box.FitTabStop(99999);
        // Fitting to a larger count widens the stop.
        QVERIFY(box.tabStopDistance() > nine);
        box.FitTabStop(9);
        // Fitting back to a small count restores the exact earlier width, so each call sets the
        // stop from the count given, not from the largest count seen.
        QCOMPARE(box.tabStopDistance(), nine);
    }

    void windowFitsTheTabStopToItsRun()
    {
        // A thousand files that fail to open: the run is quick, and its
        // counts reach four digits.
        TempDir dir;
        for (int i = 0; i < 1000; ++i)
            std::ofstream(dir / (std::to_string(i) + ".flac"));
        CCheckDlg dlg({dir.path().string()}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        // Waits until the worker reports its end, so the run has reached its full count.
        QTRY_COMPARE(ended.count(), 1);
        auto* log = Control<LogBox>(dlg, "1006");
        LogBox fitted;
        // Tab widths depend on the font, so the reference box takes the dialog box's font before
        // fitting.
        fitted.setFont(log->font());
        fitted.FitTabStop(1000);
        QCOMPARE(log->tabStopDistance(), fitted.tabStopDistance());
        // Above the 40-unit floor: the stop was fitted to four-digit counts, not left at its
        // minimum.
        QVERIFY(log->tabStopDistance() > DialogUnits(log->font()).X(40));
    }

    void keyboardReachesTheLogAfterTheButtons()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.2);
        CCheckDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTRY_COMPARE(ended.count(), 1);

        Control<QWidget>(dlg, "1")->setFocus();
        QStringList order;
        // Four Tab presses from the first control record where focus goes each time, ending back
        // at the start.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        // Tab leaves the log box again rather than typing into it.
        QCOMPARE(order, (QStringList{"2", "1005", "1006", "1"}));

        auto* log = Control<LogBox>(dlg, "1006");
        log->setFocus();
        QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
        // Select All and Copy from the keyboard take the whole log as LogText reports it.
        QCOMPARE(QApplication::clipboard()->text(), LogText(dlg));
        // Enter still means Start, Escape still closes (past the double-click
        // interval after the run ended).
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        // Escape pressed inside the log box still reaches the dialog and closes it; QTRY waits for
        // the window to hide.
        QTest::keyClick(log, Qt::Key_Escape);
        QTRY_VERIFY(!dlg.isVisible());
    }

    void menuOffersCopySelectAllAndSave()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.2);
        auto dialogs = std::make_unique<FakeDialogs>(std::nullopt);
        FakeDialogs& fake = *dialogs;
        // The fake chooser answers a save request with this path.
        fake.m_saveFile = Q(dir / "saved.txt");
        CCheckDlg dlg({dir / "a.flac"}, std::move(dialogs));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTRY_COMPARE(ended.count(), 1);
        auto* log = Control<LogBox>(dlg, "1006");

        QMenu* menu = OpenMenu(*log);
        QVERIFY(menu);
        // The first right-click at (10, 10) lands on the only file's line, so the path items
        // appear. The ellipsis in the save captions is the single character U+2026.
        QCOMPARE(Captions(menu),
                 (QStringList{"Copy", "Select All", "", "Open Containing Folder", "Copy Path", "",
                              "Show Only Failed Files", "", "Save Log As\u2026", "Save Failed List\u2026"}));
        QVERIFY(!Find(menu, "Copy")->isEnabled());                   // nothing selected yet
        QVERIFY(!Find(menu, "Save Failed List\u2026")->isEnabled()); // nothing failed
        // The log's save item carries the platform's standard Save shortcut.
        QCOMPARE(Find(menu, "Save Log As\u2026")->shortcut(), QKeySequence(QKeySequence::Save));
        Find(menu, "Select All")->trigger();
        // Each menu is closed before the next opens, because OpenMenu finds the menu as the active
        // popup.
        menu->close();
        QVERIFY(log->textCursor().hasSelection());

        menu = OpenMenu(*log);
        QVERIFY(Find(menu, "Copy")->isEnabled());
        Find(menu, "Copy")->trigger();
        menu->close();
        QCOMPARE(QApplication::clipboard()->text(), LogText(dlg));

        menu = OpenMenu(*log);
        Find(menu, "Save Log As\u2026")->trigger();
        menu->close();
        QCOMPARE(fake.m_saveAsked, 1);
        // The saved file ends with an LF that LogText does not include.
        QCOMPARE(Q(ReadAll(dir / "saved.txt")), LogText(dlg) + QLatin1Char('\n'));
    }

    // A file's line gives back its path's exact bytes, whatever the line had
    // to escape to show it.
    void aLinesPathReadsBackToItsBytes_data()
    {
        QTest::addColumn<QByteArray>("path");
        // Each path holds something the line must escape or could misread, such as backslash
        // sequences, a line break and tab, a non-UTF-8 byte, an escape sequence, a right-to-left
        // override, or dots that look like the head's end. Each row is named by its path.
        for (const char* path :
             {"/m/plain.flac", "/m/back\\slash\\x41.flac", "/m/line\nbreak\ttab.flac", "/m/caf\xE9 latin1.flac",
              "/m/caf\xC3\xA9.flac", "/m/\x1B[31mred.flac", "/m/dots....flac...", "/m/\xE2\x80\xAEreversed.flac"})
            QTest::newRow(path) << QByteArray(path);
    }
    void aLinesPathReadsBackToItsBytes()
    {
        QFETCH(QByteArray, path);
        LogBox box;
        box.AppendLog(FileLineHead(1, 2, path.toStdString()) + "ERROR_MD5_CHECK\n[2/2]\t" + FileLineHead(2, 2, "/b"));
        // value_or turns a missing path into "none", so the failure shows readable text.
        QCOMPARE(box.PathOfLine(box.document()->firstBlock()).value_or("none"), path.toStdString());
        // The failed list holds each failed path followed by a NUL. Only the first file failed,
        // and the second line is still unfinished.
        QCOMPARE(box.FailedList(), path.toStdString() + '\0');
        box.AppendLog("\n1 files, 1 errors [1]");
        // The summary line yields no path.
        QVERIFY(!box.PathOfLine(box.document()->lastBlock()));
    }

    // A file's line offers its folder and its path; the log offers the list
    // of the failed files; the menu opens from the keyboard too; a dragged
    // selection carries its files' URLs.
    void aFailedFileIsOneStepAway()
    {
        TempDir dir;
        const std::string good = dir / "good.flac";
        // The name carries the same kind of non-UTF-8 byte as the Latin-1 row above, so paths must
        // be handled as bytes.
        const std::string bad = dir / "bad caf\xE9.flac";
        const std::string worse = dir / "worse.flac";
        WriteFlac(good, 0.2);
        // 64 bytes of 0x55 are not a valid stream, so both of these files fail while good passes.
        fixtures::WriteFile(bad, std::vector<uint8_t>(64, 0x55));
        fixtures::WriteFile(worse, std::vector<uint8_t>(64, 0x55));
        auto dialogs = std::make_unique<FakeDialogs>(std::nullopt);
        FakeDialogs& fake = *dialogs;
        fake.m_saveFile = Q(dir / "failed.list");
        CCheckDlg dlg({good, bad, worse}, std::move(dialogs));
        auto desktop = std::make_unique<FakeDesktop>();
        FakeDesktop& opened = *desktop;
        dlg.SetDesktopSignals(std::move(desktop));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTRY_COMPARE(ended.count(), 1);
        auto* log = Control<LogBox>(dlg, "1006");

        QMenu* menu = OpenMenu(*log, PointOnLine(*log, 1));
        QVERIFY(menu);
        Find(menu, "Open Containing Folder")->trigger();
        menu->close();
        QCOMPARE(opened.opened, std::vector<std::string>{bad});
        // The folder URL is built from the path's bytes, matching the percent-encoded form
        // UrlOfBytes gives for the directory.
        QCOMPARE(ContainingFolderUrl(bad), UrlOfBytes(dir.path().string()));

        menu = OpenMenu(*log, PointOnLine(*log, 2));
        Find(menu, "Copy Path")->trigger();
        menu->close();
        QCOMPARE(QApplication::clipboard()->text(), Q(worse));
        // Copy Path puts the path on the clipboard both as text and as one file URL.
        QCOMPARE(QApplication::clipboard()->mimeData()->urls(), QList<QUrl>{UrlOfBytes(worse)});

        // Not on the summary's line.
        menu = OpenMenu(*log, PointOnLine(*log, 3));
        QVERIFY(!Captions(menu).contains(QStringLiteral("Copy Path")));
        Find(menu, "Save Failed List\u2026")->trigger();
        menu->close();
        QCOMPARE(fake.m_saveAsked, 1);
        // The list holds bad and worse in run order, each followed by a NUL, with the passed file
        // left out. m_saveAsked is 1 because this is the dialog's first save request.
        QCOMPARE(ReadAll(dir / "failed.list"), bad + '\0' + worse + '\0');

        // The Menu key and Shift+F10 open it at the cursor's line.
        log->setFocus();
        // The cursor is put on bad's line, so the menu opened from the keyboard goes by the
        // cursor's line, not the mouse.
        log->setTextCursor(QTextCursor(log->document()->findBlockByNumber(1)));
        for (const QKeyCombination key :
             {QKeyCombination(Qt::Key_Menu), QKeyCombination(Qt::ShiftModifier, Qt::Key_F10)}) {
            QTest::keyClick(log, key.key(), key.keyboardModifiers());
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            Find(menu, "Open Containing Folder")->trigger();
            menu->close();
            QCOMPARE(opened.opened.back(), bad);
        }

        // A dragged selection of the first two lines carries their files;
        // what Copy takes does not.
        QTextCursor two(log->document());
        two.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 2);
        log->setTextCursor(two);
        // The test owns the returned object and deletes it. The drag form carries the URLs of both
        // selected files.
        std::unique_ptr<QMimeData> dragged(log->SelectionMime(true));
        QCOMPARE(dragged->urls(), (QList<QUrl>{UrlOfBytes(good), UrlOfBytes(bad)}));
        std::unique_ptr<QMimeData> copied(log->SelectionMime(false));
        QVERIFY(!copied->hasUrls());
        // The copy form is text only: the first two lines of the log plus the break after the
        // second.
        QCOMPARE(copied->text(), LogText(dlg).section(QLatin1Char('\n'), 0, 1) + QLatin1Char('\n'));
    }

    void ctrlSSavesTheLogAsShown()
    {
        // The saved file holds the lines as the box shows them, escapes
        // included, in UTF-8 with LF line ends; it replaces what was there.
        TempDir dir;
        const std::string odd = dir / "caf\xE9 latin1.flac";
        WriteFlac(odd, 0.2);
        WriteFlac(dir.path() / "caf\xC3\xA9.flac", 0.2, 2);
        const std::string target = dir / "report.txt";
        // The target starts with 5000 '#' so the test can tell a cancelled save from one that
        // replaces the whole file rather than writing over its start.
        std::ofstream(target) << std::string(5000, '#');

        auto dialogs = std::make_unique<FakeDialogs>(std::nullopt);
        FakeDialogs& fake = *dialogs;
        CCheckDlg dlg({odd, dir / "caf\xC3\xA9.flac"}, std::move(dialogs));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTRY_COMPARE(ended.count(), 1);

        // The user gives up in the chooser: nothing is written.
        QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
        // m_saveFile is still unset, so the chooser returns nothing; the file stays untouched and
        // no error is reported.
        QCOMPARE(fake.m_saveAsked, 1);
        QCOMPARE(ReadAll(target), std::string(5000, '#'));

        fake.m_saveFile = Q(target);
        QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(fake.m_saveAsked, 2);
        QVERIFY(fake.m_errors.isEmpty());
        // The Latin-1 name is saved in its escaped form, while the UTF-8 name is saved as its own
        // bytes.
        const std::string expected = "[1/2]\t" + dir.path().string() + "/caf\\xE9 latin1.flac...OK\n[2/2]\t"
            + dir.path().string() + "/caf\xC3\xA9.flac...OK\n2 files, 0 errors\n";
        QCOMPARE(Q(ReadAll(target)), Q(expected));
        QCOMPARE(Q(ReadAll(target)), LogText(dlg) + QLatin1Char('\n'));
    }

    // Saved in mid-run, the log ends with a line that says so; once the run
    // is over, the summary ends it.
    void aLogSavedDuringARunSaysSo()
    {
        TempDir dir;
        for (const char* name : {"a.flac", "b.flac", "c.flac"})
            WriteFlac(dir.path() / name, 0.3);
        auto dialogs = std::make_unique<FakeDialogs>(std::nullopt);
        FakeDialogs& fake = *dialogs;
        fake.m_saveFile = Q(dir / "saved.txt");
        HeldDlg dlg({dir / "a.flac", dir / "b.flac", dir / "c.flac"}, std::move(dialogs));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAt(2, 1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        // The title reads one of three, 33%, so the run has stopped at its hold point with one
        // file checked.
        QTRY_COMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 1 of 3 (33%)"));
        QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
        // A save in mid-run adds the log's LF and then a closing line that gives the count checked
        // when saved.
        QCOMPARE(Q(ReadAll(dir / "saved.txt")),
                 LogText(dlg) + QStringLiteral("\nrun in progress: 1 of 3 files checked when saved\n"));

        dlg.Release();
        QVERIFY(ended.wait());
        QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
        // The second save replaces the first; with the summary now present, no mid-run line is
        // added.
        QCOMPARE(Q(ReadAll(dir / "saved.txt")), LogText(dlg) + QLatin1Char('\n'));
        QVERIFY(LogText(dlg).endsWith(QStringLiteral("3 files, 0 errors")));
    }

    void failedSaveIsReported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("folder that does not exist") << QStringLiteral("missing/report.txt") << false;
        QTest::newRow("a folder") << QStringLiteral("folder") << false;
        QTest::newRow("a pipe, which would wait for a reader") << QStringLiteral("pipe") << false;
        // Names starting with '/' are used as they are; the rest are placed in the temporary
        // folder.
        QTest::newRow("a device") << QStringLiteral("/dev/full") << false;
        // A file size limit of nothing fails the write as a full disk does.
        QTest::newRow("a write that fails") << QStringLiteral("kept.txt") << true;
    }

    void failedSaveIsReported()
    {
        QFETCH(QString, name);
        QFETCH(bool, writeFails);
        TempDir dir;
        std::filesystem::create_directory(dir.path() / "folder");
        // Every row gets the same folder, fifo and kept file, so the directory entry count is
        // comparable across rows.
        QCOMPARE(mkfifo((dir / "pipe").c_str(), 0600), 0);
        std::ofstream(dir / "kept.txt") << "an earlier report";
        // Counts the folder's entries, so the test can check afterwards that a failed save left no
        // extra file beside the target.
        const auto entries = [&dir] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}); };
        const auto before = entries();
        const QString path = name.startsWith(QLatin1Char('/')) ? name : Q(dir / name.toStdString());

        auto dialogs = std::make_unique<FakeDialogs>(std::nullopt);
        FakeDialogs& fake = *dialogs;
        fake.m_saveFile = path;
        CCheckDlg dlg({}, std::move(dialogs));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        Control<LogBox>(dlg, "1006")->AppendLog("0 files, 0 errors");

        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // The original limits are saved so they can be restored right after the save.
        const rlimit saved = limit;
        // The program's own setting, as main makes it: without it the write
        // past the limit would end this test with SIGXFSZ.
        const auto oldHandler = signal(SIGXFSZ, SIG_DFL);
        IgnoreFileSizeSignal();
        if (writeFails) {
            // Only the soft limit drops to 0. The hard limit is unchanged, so setrlimit can raise
            // the soft limit back without privilege.
            limit.rlim_cur = 0;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
        // Restored as soon as the save is over, before the checks, so a failing check cannot leave
        // the limit at 0 for later tests.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);

        // Exactly one error is reported, and it names the path the user chose.
        QCOMPARE(fake.m_errors.size(), 1);
        QVERIFY2(fake.m_errors.front().contains(path), qPrintable(fake.m_errors.front()));
        // The system's reason, never "Unknown error".
        QVERIFY2(!fake.m_errors.front().contains(QStringLiteral("Unknown error")), qPrintable(fake.m_errors.front()));
        if (writeFails)
            QVERIFY2(fake.m_errors.front().contains(QString::fromLocal8Bit(strerror(EFBIG))),
                     qPrintable(fake.m_errors.front()));
        // What was there is kept, and nothing is left behind beside it.
        QCOMPARE(ReadAll(dir / "kept.txt"), std::string("an earlier report"));
        // The entry count matches the one taken before the save.
        QCOMPARE(entries(), before);
    }

    void saveToAFullDiskGivesTheSystemsReason()
    {
        // A file system with no room left: a tmpfs of one page, mounted in
        // namespaces of a child's own, where an unprivileged user may mount
        // one. The child saves and tells the parent what the save said.
        TempDir dir;
        int pipeEnds[2];
        // The pipe carries the child's one message back to the parent.
        QCOMPARE(pipe(pipeEnds), 0);
        const std::string mountPoint = dir.path().string();
        const std::string file = (dir.path() / "log.txt").string();
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(pipeEnds[0]);
            const auto tell = [&](const std::string& text) {
                (void)!write(pipeEnds[1], text.data(), text.size());
                // _exit ends the child without returning into the test framework or running its
                // exit handlers, and the exit status is always 0, so a report in the message is
                // the only outcome.
                _exit(0);
            };
            // The ids are read before unshare because, until the maps are written, the new user
            // namespace reports unmapped ids.
            const uid_t uid = getuid();
            const gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                tell("skip: no namespaces: " + std::string(strerror(errno)));
            const auto writeFile = [](const char* path, const std::string& text) { std::ofstream(path) << text; };
            // An unprivileged process must deny setgroups before it may write gid_map.
            writeFile("/proc/self/setgroups", "deny");
            // Maps root inside the namespace to the caller's own id, one id wide.
            writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            // Recursively private mounts keep the tmpfs from propagating out of the child's mount
            // namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4k") != 0)
                tell("skip: no tmpfs: " + std::string(strerror(errno)));
            // 64 KiB cannot fit in a 4 KiB tmpfs, so the save must fail, and its message is sent
            // to the parent.
            tell(SaveWholeFile(QString::fromStdString(file), QByteArray(64 * 1024, 'x')).toStdString());
        }
        // The parent closes its write end, so read sees end-of-file once the child exits.
        // Otherwise the loop below would block forever.
        close(pipeEnds[1]);
        std::string said;
        char buffer[256];
        for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<size_t>(got));
        close(pipeEnds[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // Every path in the child exits with 0, so any other status means the child crashed or was
        // killed.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // rfind with position 0 is a prefix test: the child could not set up its mount, so the
        // test is skipped rather than failed.
        if (said.rfind("skip: ", 0) == 0)
            QSKIP(said.c_str());
        // The reason must be the system's text for ENOSPC followed by a period.
        QCOMPARE(QString::fromStdString(said), QString::fromLocal8Bit(strerror(ENOSPC)) + QLatin1Char('.'));
    }
};

// Creates the application the widgets need and runs each test slot. The moc include is needed
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(LogBoxTest)
#include "LogBoxTest.moc"
