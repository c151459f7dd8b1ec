// The window's controls on resizing, its size and place on the screen, and
// the template's proportions. CTest runs this at several scale factors.
#include "AppTestSupport.h"
#include "testsupport/TempDir.h"

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <QFontMetrics>
#include <QImage>
#include <QScreen>
#include <QStyle>
#include <QWindow>

#include <map>

namespace {

const char* const kIds[] = {"1", "2", "1004", "1005", "1006", "1007"};

using Rects = std::map<QString, QRect>;

Rects Geometries(QWidget& dlg)
{
    Rects result;
    for (const char* id : kIds)
        result[QString::fromLatin1(id)] = Control<QWidget>(dlg, id)->geometry();
    return result;
}

Rects ByName(const ControlRects& rects)
{
    return {{"1", rects.start},     {"2", rects.close},  {"1004", rects.folder},
            {"1005", rects.browse}, {"1006", rects.log}, {"1007", rects.progress}};
}

// The page the controls lie on: the window's size, or more, scrolled.
QWidget& Page(QWidget& dlg)
{
    return *dlg.findChild<QScrollArea*>()->widget();
}

// Where the window should have put its controls on its page.
Rects Expected(QWidget& dlg)
{
    ControlRects rects = LayoutControls(DialogUnits(dlg.font()), Page(dlg).size());
    rects.log = AlignFrameToDevicePixels(rects.log, dlg.devicePixelRatioF());
    return ByName(rects);
}

QString Describe(const Rects& rects)
{
    QString text;
    for (const auto& [id, r] : rects)
        text += QStringLiteral("%1: %2,%3 %4x%5; ").arg(id).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    return text;
}

// Nothing of negative size, no two controls on top of each other.
bool Separate(const Rects& rects, QString* why)
{
    for (const auto& [id, r] : rects) {
        if (r.width() < 0 || r.height() < 0) {
            *why = id + QStringLiteral(" has a negative size");
            return false;
        }
        for (const auto& [other, o] : rects) {
            if (id < other && r.intersects(o)) {
                *why = id + QStringLiteral(" overlaps ") + other;
                return false;
            }
        }
    }
    return true;
}

// Within the client area; a control of no size counts too.
bool Inside(const QRect& r, QSize client)
{
    return r.x() >= 0 && r.y() >= 0 && r.x() + r.width() <= client.width() && r.y() + r.height() <= client.height();
}

void ResizeTo(QWidget& dlg, QSize size)
{
    dlg.resize(size);
    QTRY_COMPARE(dlg.size(), size);
}

// Sets the application's font for the life of the object.
class AppFont {
public:
    explicit AppFont(int pointSize)
        : m_original(QApplication::font())
    {
        if (pointSize <= 0)
            return; // the platform's own
        QFont font = m_original;
        font.setPointSize(pointSize);
        QApplication::setFont(font);
        m_set = true;
    }
    ~AppFont()
    {
        if (m_set)
            QApplication::setFont(m_original);
    }
    AppFont(const AppFont&) = delete;
    AppFont& operator=(const AppFont&) = delete;

private:
    QFont m_original;
    bool m_set = false;
};

// Whether the one-pixel frame line along an edge of `box` (logical, in the
// window) shows in `image`, the window's device pixels: at five places along
// the edge, the darkest device pixel under the line must be clearly darker
// than the window just outside the box and than the box's inside, taken far
// enough in to pass a scroll bar.
bool EdgeShows(const QImage& image, const QRect& box, char edge, QString* why)
{
    const double ratio = image.devicePixelRatio();
    const auto lo = [ratio](double v) { return static_cast<int>(std::floor(v * ratio)); };
    const auto hi = [ratio](double v) { return static_cast<int>(std::ceil(v * ratio)); };
    const bool vertical = edge == 'L' || edge == 'R';
    const bool leading = edge == 'L' || edge == 'T';
    const int line = edge == 'L' ? box.left() : edge == 'T' ? box.top() : edge == 'R' ? box.right() : box.bottom();
    const int outside = leading ? line - 2 : line + 3;
    const int inside = leading ? line + 4 : line - 24;
    for (int k = 1; k <= 5; ++k) {
        const double along = vertical ? box.top() + box.height() * k / 6.0 : box.left() + box.width() * k / 12.0;
        const auto darkest = [&](int logical) {
            int gray = 255;
            for (int i = lo(logical); i < hi(logical + 1); ++i) {
                const QPoint at = vertical ? QPoint(i, lo(along)) : QPoint(lo(along), i);
                if (image.rect().contains(at))
                    gray = std::min(gray, qGray(image.pixel(at)));
            }
            return gray;
        };
        const int lineGray = darkest(line);
        const int around = std::min(darkest(outside), darkest(inside));
        if (lineGray > around - 20) {
            *why = QStringLiteral("edge %1 at %2: line %3, around %4").arg(edge).arg(along).arg(lineGray).arg(around);
            return false;
        }
    }
    return true;
}

// A window whose frame the test sets, as a window manager would report it.
class FramedDlg final : public CCheckDlg {
public:
    FramedDlg()
        : CCheckDlg({}, std::make_unique<FakeDialogs>(std::nullopt))
    {
    }
    QMargins m_frame;

protected:
    QMargins WindowFrame() const override { return m_frame; }
};

} // namespace

class CheckDlgLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void layoutKeepsTheAnchorsAndNeverOverlaps_data()
    {
        // Dialog units of DejaVu Sans at 8, 9, 16 and 24 pt.
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::newRow("8 pt") << 7 << 13;
        QTest::newRow("9 pt") << 7 << 14;
        QTest::newRow("16 pt") << 13 << 25;
        QTest::newRow("24 pt") << 20 << 38;
    }

    void layoutKeepsTheAnchorsAndNeverOverlaps()
    {
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        const DialogUnits units(baseX, baseY);
        // The template, in dialog units, and the edges each control follows:
        // left, top, right and bottom move with the width (x) or height (y).
        struct Item {
            const char* id;
            int x, y, cx, cy;
            bool leftX, rightX, topY, bottomY;
        };
        const Item items[] = {
            {"1004", 7, 7, 329, 13, false, true, false, false},  // folder box grows in width
            {"1005", 343, 7, 50, 13, true, true, false, false},  // Browse moves sideways
            {"1006", 7, 27, 386, 196, false, true, false, true}, // log box grows both ways
            {"1007", 7, 229, 273, 13, false, true, true, true},  // progress bar widens and moves down
            {"1", 287, 229, 50, 13, true, true, true, true},     // Start keeps to the bottom-right corner
            {"2", 343, 229, 50, 13, true, true, true, true},     // and so does Close
        };
        const QSize full(units.X(400), units.Y(249));
        QCOMPARE(TemplateSize(units), full);
        const QSize least = LeastSize(units);
        QVERIFY(least.width() >= 320 && least.height() >= 240);

        std::vector<QSize> sizes = {full,   full + QSize(100, 50), full + QSize(-100, -50), least,      {320, 240},
                                    {0, 0}, {full.width(), 10},    {10, full.height()},     {3000, 90}, {90, 2000}};
        for (int w = 0; w <= full.width() + 50; w += 37)
            for (int h = 0; h <= full.height() + 50; h += 29)
                sizes.emplace_back(w, h);

        for (const QSize& size : sizes) {
            const Rects at = ByName(LayoutControls(units, size));
            const QString where = QStringLiteral("%1x%2: ").arg(size.width()).arg(size.height()) + Describe(at);
            QString why;
            QVERIFY2(Separate(at, &why), qPrintable(why + QStringLiteral(" at ") + where));
            for (const auto& [id, r] : at)
                QVERIFY2(Inside(r, size), qPrintable(id + QStringLiteral(" outside at ") + where));

            // From the least size up, exactly the anchoring, in each direction
            // on its own: only the log box gives way in height, and only the
            // stretching controls in width, the bar never to nothing.
            const int dx = size.width() - full.width();
            const int dy = size.height() - full.height();
            const bool wide = size.width() >= least.width();
            const bool tall = size.height() >= least.height();
            for (const Item& item : items) {
                const QRect placed = units.Rect(item.x, item.y, item.cx, item.cy);
                const QRect got = at.at(QString::fromLatin1(item.id));
                const QRect expected = placed.adjusted(item.leftX ? dx : 0, item.topY ? dy : 0, item.rightX ? dx : 0,
                                                       item.bottomY ? dy : 0);
                const QString what = QString::fromLatin1(item.id) + QStringLiteral(" at ") + where;
                if (wide)
                    QVERIFY2(got.x() == expected.x() && got.width() == expected.width(), qPrintable(what));
                if (tall)
                    QVERIFY2(got.y() == expected.y() && got.height() == expected.height(), qPrintable(what));
            }
            if (wide && tall)
                QVERIFY2(!at.at("1007").isEmpty(), qPrintable(where));
            // Below it, on a screen too small for it, Close stays whole as
            // long as the window is as large as Close.
            const QRect close = units.Rect(343, 229, 50, 13);
            if (size.width() >= close.width() && size.height() >= close.height())
                QVERIFY2(at.at("2").size() == close.size(), qPrintable(where));
        }
    }

    void controlsFollowTheWindowAndComeBack()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.setMinimumSize(0, 0); // a screen at scale 2 leaves no room to shrink
        const QSize first = dlg.size();
        const Rects before = Geometries(dlg);
        QCOMPARE(before, Expected(dlg));

        for (const QSize& size : {first + QSize(100, 50), first + QSize(300, 10), first + QSize(-40, -30)}) {
            ResizeTo(dlg, size);
            QCOMPARE(Geometries(dlg), Expected(dlg));
        }
        ResizeTo(dlg, first);
        QCOMPARE(Geometries(dlg), before);
    }

    void minimisingMovesNothing()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const auto before = Geometries(dlg);
        dlg.showMinimized();
        QTRY_VERIFY(dlg.isMinimized());
        dlg.showNormal();
        QTRY_VERIFY(!dlg.isMinimized());
        QVERIFY(Geometries(dlg) == before);
    }

    void shrinksToTheLeastSizeAndBackInAnyFont_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("8 pt") << 8;
        QTest::newRow("16 pt") << 16;
        QTest::newRow("24 pt") << 24;
    }

    void shrinksToTheLeastSizeAndBackInAnyFont()
    {
        QFETCH(int, pointSize);
        const AppFont font(pointSize);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QSize first = dlg.size();
        const Rects before = Geometries(dlg);
        QString why;
        QVERIFY2(Separate(before, &why), qPrintable(why));

        // The least size, and below it as far as the window lets itself be
        // made: 320 by 240 pixels for the template's font, more for larger
        // ones, and never more than the screen holds.
        const QSize least = LeastSize(DialogUnits(dlg.font()));
        const QSize available = dlg.screen()->availableGeometry().size();
        QCOMPARE(dlg.minimumSize(), least.boundedTo(first));
        QVERIFY(first.width() <= available.width() && first.height() <= available.height());
        dlg.resize(100, 100);
        QTRY_COMPARE(dlg.size(), dlg.minimumSize());
        const Rects small = Geometries(dlg);
        QVERIFY2(Separate(small, &why), qPrintable(why + QStringLiteral(": ") + Describe(small)));
        QCOMPARE(small, Expected(dlg));
        for (const auto& [id, r] : small)
            QVERIFY2(Inside(r, Page(dlg).size()), qPrintable(id));

        // Smaller still, as a window manager that ignores the least size
        // may make it: the log box gives way first, nothing overlaps and
        // nothing leaves the page, which scrolls once the window is smaller
        // than the controls need.
        dlg.setMinimumSize(0, 0);
        for (const QSize& size : {QSize(320, 240), QSize(150, 60)}) {
            ResizeTo(dlg, size);
            const Rects squeezed = Geometries(dlg);
            QVERIFY2(Separate(squeezed, &why), qPrintable(why + QStringLiteral(": ") + Describe(squeezed)));
            QCOMPARE(squeezed, Expected(dlg));
            for (const auto& [id, r] : squeezed)
                QVERIFY2(Inside(r, Page(dlg).size()), qPrintable(id + QStringLiteral(": ") + Describe(squeezed)));
        }

        // Grown back in two steps, every control is where it was.
        ResizeTo(dlg, first + QSize(250, 120));
        ResizeTo(dlg, first);
        QCOMPARE(Geometries(dlg), before);
    }

    void templateFitsItsCaptionsInAnyFont_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("8 pt") << 8;
        QTest::newRow("11 pt") << 11;
        QTest::newRow("16 pt") << 16;
    }

    void templateFitsItsCaptionsInAnyFont()
    {
        QFETCH(int, pointSize);
        const AppFont font(pointSize);
        const DialogUnits units(QApplication::font());
        const Rects at = ByName(LayoutControls(units, TemplateSize(units)));
        // Every caption a button ever shows fits inside it.
        const QFontMetrics metrics(QApplication::font());
        for (const auto& [id, caption] :
             std::map<QString, QString>{{"1", "Continue"}, {"2", "Cancel"}, {"1005", "Browse"}}) {
            QVERIFY2(metrics.horizontalAdvance(caption) < at.at(id).width(), qPrintable(caption));
            QVERIFY2(metrics.height() < at.at(id).height(), qPrintable(caption));
        }
    }

    void opensCentredAndNoLargerThanTheScreen_data()
    {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("placed");
        const QRect screen(0, 0, 1280, 1024);
        const QMargins frame(1, 20, 1, 5);
        QTest::newRow("fits") << QSize(700, 436) << frame << screen << QRect(290, 301, 700, 436);
        QTest::newRow("too wide and too tall") << QSize(1400, 1200) << frame << screen << QRect(1, 20, 1278, 999);
        QTest::newRow("too wide, half the scale")
            << QSize(700, 436) << QMargins(1, 10, 1, 3) << QRect(0, 0, 640, 512) << QRect(1, 41, 638, 436);
        QTest::newRow("second screen, under a panel")
            << QSize(2000, 400) << frame << QRect(1280, 30, 1920, 1050) << QRect(1281, 362, 1918, 400);
        QTest::newRow("no frame") << QSize(800, 600) << QMargins() << screen << QRect(240, 212, 800, 600);
    }

    void opensCentredAndNoLargerThanTheScreen()
    {
        QFETCH(QSize, client);
        QFETCH(QMargins, frame);
        QFETCH(QRect, available);
        QFETCH(QRect, placed);
        QCOMPARE(PlaceOnScreen(client, frame, available), placed);
    }

    void refitsOnceTheFrameIsKnown_data()
    {
        QTest::addColumn<QRect>("client");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("refitted"); // null: stays
        const QRect screen(0, 0, 1280, 1024);
        const QMargins frame(1, 20, 1, 5);
        QTest::newRow("on the screen") << QRect(100, 100, 700, 436) << frame << screen << QRect();
        QTest::newRow("frame just on the screen") << QRect(1, 20, 1278, 999) << frame << screen << QRect();
        // 1896x1104 device pixels at y = 104 on 1920x1200 at scale 3, the
        // frame 20 pixels above and 5 below, a pixel more for the rounding.
        QTest::newRow("scale 3, bottom below the screen")
            << QRect(4, 35, 632, 368) << QMargins(1, 8, 1, 3) << QRect(0, 0, 640, 400) << QRect(1, 8, 638, 389);
        QTest::newRow("a frame pixel past the left edge")
            << QRect(0, 50, 600, 300) << frame << screen << QRect(290, 301, 700, 436);
        QTest::newRow("title bar above the screen")
            << QRect(100, 10, 700, 436) << frame << screen << QRect(290, 301, 700, 436);
        QTest::newRow("second screen") << QRect(1400, 100, 700, 436) << frame << QRect(1280, 0, 1920, 1080) << QRect();
    }

    void refitsOnceTheFrameIsKnown()
    {
        QFETCH(QRect, client);
        QFETCH(QMargins, frame);
        QFETCH(QRect, available);
        QFETCH(QRect, refitted);
        const std::optional<QRect> got = RefitForFrame(client, frame, available, QSize(700, 436));
        QCOMPARE(got.value_or(QRect()), refitted);
    }

    void windowFitsWhenTheWindowManagerFramesItOffTheScreen()
    {
        // The window manager put the window where its frame sticks out below
        // the screen: once the frame is known the window moves onto the
        // screen, once; the user's own later moves stay.
        FramedDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QRect available = dlg.screen()->availableGeometry();
        const QMargins frame(1, 20, 1, 5);
        dlg.m_frame = frame;
        const QPoint below(dlg.x(), available.bottom() - dlg.height() + 1);
        dlg.move(below);
        QTRY_VERIFY2(available.contains(dlg.geometry().marginsAdded(frame)),
                     qPrintable(QStringLiteral("%1,%2").arg(dlg.x()).arg(dlg.y())));
        dlg.move(below);
        QTRY_COMPARE(dlg.pos(), below);
        QCoreApplication::processEvents();
        QCOMPARE(dlg.pos(), below);
    }

    void smallScreensScrollRatherThanSqueeze_data()
    {
        // Client areas that screens leave at large scale factors, with a
        // frame of 2 by 25 logical pixels, in the fonts users pick there.
        QTest::addColumn<int>("pointSize");
        QTest::addColumn<QSize>("client");
        for (int points : {0, 16, 24}) {
            for (const QSize screen : {QSize(1920, 1200), QSize(1024, 768), QSize(800, 600)}) {
                for (int scale : {2, 3}) {
                    const QString name
                        = QStringLiteral("%1, %2x%3 at %4")
                              .arg(points ? QStringLiteral("%1 pt").arg(points) : QStringLiteral("default"))
                              .arg(screen.width())
                              .arg(screen.height())
                              .arg(scale);
                    QTest::newRow(qPrintable(name)) << points << screen / scale - QSize(2, 25);
                }
            }
        }
    }

    void smallScreensScrollRatherThanSqueeze()
    {
        QFETCH(int, pointSize);
        QFETCH(QSize, client);
        const AppFont font(pointSize);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.setMinimumSize(0, 0);
        const DialogUnits units(dlg.font());
        const QSize size = client.boundedTo(TemplateSize(units));
        ResizeTo(dlg, size);
        const Rects at = Geometries(dlg);
        const QString where = Describe(at);
        QString why;
        QVERIFY2(Separate(at, &why), qPrintable(why + QStringLiteral(": ") + where));
        // The page is never smaller than the window, and where it is larger
        // the window scrolls to it.
        QScrollArea* scroll = dlg.findChild<QScrollArea*>();
        const QSize page = Page(dlg).size();
        QTRY_VERIFY(page.width() >= scroll->viewport()->width() && page.height() >= scroll->viewport()->height());
        QTRY_COMPARE(scroll->horizontalScrollBar()->isVisible(), page.width() > scroll->viewport()->width());
        QTRY_COMPARE(scroll->verticalScrollBar()->isVisible(), page.height() > scroll->viewport()->height());
        for (const auto& [id, r] : at)
            QVERIFY2(Inside(r, page), qPrintable(id + QStringLiteral(" outside: ") + where));
        // No control squeezed below its use: the bar and the folder box ten
        // characters wide, the log box five lines tall.
        QVERIFY2(at.at("1007").width() >= units.X(40), qPrintable(where));
        QVERIFY2(at.at("1004").width() >= units.X(40), qPrintable(where));
        auto* log = Control<QPlainTextEdit>(dlg, "1006");
        QVERIFY2(log->viewport()->height() >= 5 * QFontMetrics(log->font()).lineSpacing(), qPrintable(where));
        const QRect bar = at.at("1007");
        const QRect close = at.at("2");
        const QRect full = LayoutControls(units, TemplateSize(units)).close;
        QVERIFY2(bar.height() > 0, qPrintable(where));
        QCOMPARE(close.size(), full.size());
        // Start keeps room for its widest caption while there is room for
        // it twice over beside Close.
        const int caption = QFontMetrics(dlg.font()).horizontalAdvance(QStringLiteral("Continue"));
        if (size.width() >= full.width() + 2 * caption)
            QVERIFY2(at.at("1").width() > caption, qPrintable(where));
        // Within the template's right margin where the window has its least
        // size; a screen too small for that narrows the margin, not Close.
        const QSize least = LeastSize(units);
        if (page.width() >= least.width()) {
            QVERIFY2(bar.width() > 0, qPrintable(where));
            QCOMPARE(page.width() - close.x() - close.width(), TemplateSize(units).width() - full.x() - full.width());
        }
    }

    void windowOpensOnTheScreen_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("9 pt") << 9;
        QTest::newRow("24 pt, larger than the screen") << 24;
    }

    void windowOpensOnTheScreen()
    {
        QFETCH(int, pointSize);
        const AppFont font(pointSize);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QRect available = dlg.screen()->availableGeometry();
        const QRect frame = dlg.frameGeometry();
        QVERIFY(available.contains(frame));
        // Centred; in height the window leaves room for a title bar that a
        // window manager adds.
        QVERIFY(std::abs((frame.left() - available.left()) - (available.right() - frame.right())) <= 1);
        const int titleBar = dlg.style()->pixelMetric(QStyle::PM_TitleBarHeight)
            + 2 * dlg.style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
        QVERIFY(std::abs((frame.top() - available.top()) - (available.bottom() - frame.bottom())) <= titleBar + 1);
        const QSize full = TemplateSize(DialogUnits(dlg.font()));
        QCOMPARE(dlg.size(), full.boundedTo(dlg.size()));
        if (full.width() <= available.width() && full.height() <= available.height())
            QCOMPARE(dlg.size(), full);
    }

    void folderBoxAndProgressBarLookWhatTheyAre()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        const auto middle = [](QWidget* control) {
            const QImage image = control->grab().toImage();
            return image.pixelColor(image.width() / 2, image.height() / 2);
        };
        const QColor window = dlg.palette().color(QPalette::Window);
        const QColor base = dlg.palette().color(QPalette::Base);
        QVERIFY(window != base);

        // The read-only folder box: on the window's colour, and no focus
        // frame when clicked.
        auto* folder = Control<QLineEdit>(dlg, "1004");
        QCOMPARE(middle(folder), window);
        const QImage unfocused = folder->grab().toImage();
        QTest::mouseClick(folder, Qt::LeftButton);
        QVERIFY(folder->hasFocus());
        QCOMPARE(folder->grab().toImage(), unfocused);

        // The empty progress bar: a groove darker than the window, so it is
        // neither a box to type in nor the folder box; filled, it shows the
        // highlight. Never text.
        auto* bar = Control<QProgressBar>(dlg, "1007");
        const QColor groove = middle(bar);
        QVERIFY(groove != base && groove != window);
        QVERIFY(groove.lightness() < window.lightness());
        QVERIFY(!bar->isTextVisible());
        bar->setValue(bar->maximum());
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        const QColor filled = middle(bar);
        QVERIFY(distance(filled, dlg.palette().color(QPalette::Highlight)) < distance(filled, groove));
    }

    void logBoxFrameIsDrawnWhole_data()
    {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("default") << 0;
        QTest::newRow("16 pt") << 16;
        QTest::newRow("24 pt") << 24;
    }

    void logBoxFrameIsDrawnWhole()
    {
        // At fractional scale factors a frame line that begins between
        // device pixels is lost: the left and top ones under the box's
        // background, the right and bottom ones under its scroll bar and
        // text area. Where the box lands depends on the font and the size.
        QFETCH(int, pointSize);
        const AppFont font(pointSize);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.setMinimumSize(0, 0);
        const QSize first = dlg.size();
        for (const QSize& shrink : {QSize(0, 0), QSize(1, 1), QSize(2, 3), QSize(3, 2)}) {
            ResizeTo(dlg, first - shrink);
            const QImage image = Page(dlg).grab().toImage();
            const QRect box = Control<QWidget>(dlg, "1006")->geometry();
            if (box.width() < 40 || box.height() < 40)
                continue; // a screen too small at this scale leaves the box no room for a frame
            for (char edge : {'L', 'T', 'R', 'B'}) {
                QString why;
                QVERIFY2(EdgeShows(image, box, edge, &why),
                         qPrintable(QStringLiteral("at scale %1, box %2,%3 %4x%5: ")
                                        .arg(image.devicePixelRatio())
                                        .arg(box.x())
                                        .arg(box.y())
                                        .arg(box.width())
                                        .arg(box.height())
                                    + why));
            }
        }
    }

    void controlsHaveAccessibleNamesAndValues()
    {
        TempDir dir;
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(QString::fromStdString(dir.path().string())));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        for (const char* id : {"1", "2", "1004", "1005", "1006", "1007"}) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(Control<QWidget>(dlg, id));
            QVERIFY2(face && !face->text(QAccessible::Name).isEmpty(), id);
        }
        QAccessibleInterface* folder = QAccessible::queryAccessibleInterface(Control<QWidget>(dlg, "1004"));
        QVERIFY(folder->state().readOnly);
        QVERIFY(!folder->state().editable);
        auto* bar = Control<QProgressBar>(dlg, "1007");
        bar->setRange(0, 4096 * 441);
        bar->setValue(4096 * 441 / 4);
        QAccessibleInterface* barFace = QAccessible::queryAccessibleInterface(bar);
        QCOMPARE(barFace->valueInterface()->currentValue().toInt(), 25);
        QCOMPARE(barFace->valueInterface()->maximumValue().toInt(), 100);
        QCOMPARE(barFace->text(QAccessible::Value), QStringLiteral("25%"));
        // Each button's every action names its mnemonic as it is read aloud.
        for (const auto& [id, binding] :
             {std::pair{"1", "Alt+S"}, std::pair{"2", "Alt+L"}, std::pair{"1005", "Alt+B"}}) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(Control<QWidget>(dlg, id));
            QCOMPARE(face->role(), QAccessible::Button);
            QAccessibleActionInterface* actions = face->actionInterface();
            QVERIFY2(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()), id);
            for (const QString& action : actions->actionNames())
                QCOMPARE(actions->keyBindingsForAction(action), QStringList{QString::fromLatin1(binding)});
        }
        QVERIFY(QAccessible::queryAccessibleInterface(Control<QWidget>(dlg, "1"))->state().defaultButton);

        // After Browse, Return starts the run: Start is the default button.
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), Control<QWidget>(dlg, "1"));
        // The path is text to read, through the text interface a screen
        // reader's commands use; the box stays not editable.
        QCOMPARE(folder->role(), QAccessible::EditableText);
        QAccessibleTextInterface* text = folder->textInterface();
        QVERIFY(text);
        const QString path = QString::fromStdString(dir.path().string());
        QCOMPARE(text->text(0, text->characterCount()), path);
        QCOMPARE(folder->text(QAccessible::Value), path);
        QVERIFY(!folder->state().editable);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), QStringLiteral("0 files, 0 errors"));
    }
};

QTEST_MAIN(CheckDlgLayoutTest)
#include "CheckDlgLayoutTest.moc"
