// The window's controls on resizing, its size and place on the screen, and
// the template's proportions. CTest runs this at several scale factors.
#include "AppTestSupport.h"
#include "testsupport/TempDir.h"

#include <QAccessible>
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

// Where the window should have put its controls at its present size.
Rects Expected(QWidget& dlg)
{
    ControlRects rects = LayoutControls(DialogUnits(dlg.font()), dlg.size());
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
        QFont font = m_original;
        font.setPointSize(pointSize);
        QApplication::setFont(font);
    }
    ~AppFont() { QApplication::setFont(m_original); }
    AppFont(const AppFont&) = delete;
    AppFont& operator=(const AppFont&) = delete;

private:
    QFont m_original;
};

// The darkest pixel among the given device columns of one device row, or
// rows of one column: a frame line is the darkest thing at a box's edge.
QRgb Darkest(const QImage& image, bool columns, int from, int to, int across)
{
    QRgb darkest = qRgb(255, 255, 255);
    for (int i = std::max(0, from); i < to; ++i) {
        const QPoint at = columns ? QPoint(i, across) : QPoint(across, i);
        if (!image.rect().contains(at))
            continue;
        const QRgb pixel = image.pixel(at);
        if (qGray(pixel) < qGray(darkest))
            darkest = pixel;
    }
    return darkest;
}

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

            const int dx = size.width() - full.width();
            const int dy = size.height() - full.height();
            const bool roomy = dx >= -units.X(273) && dy >= -units.Y(196);
            for (const Item& item : items) {
                const QRect placed = units.Rect(item.x, item.y, item.cx, item.cy);
                const QRect got = at.at(QString::fromLatin1(item.id));
                if (roomy) {
                    // Where nothing collapses, exactly the anchoring.
                    const QRect expected = placed.adjusted(item.leftX ? dx : 0, item.topY ? dy : 0,
                                                           item.rightX ? dx : 0, item.bottomY ? dy : 0);
                    QVERIFY2(got == expected,
                             qPrintable(QString::fromLatin1(item.id) + QStringLiteral(" at ") + where));
                }
                // Only the log box gives way in height, and only the
                // stretching controls in width.
                if (QByteArray(item.id) != "1006")
                    QVERIFY2(got.height() == placed.height(), qPrintable(where));
                if (item.leftX == item.rightX)
                    QVERIFY2(got.width() == placed.width(), qPrintable(where));
            }
            if (size.width() >= least.width() && size.height() >= least.height()) {
                QVERIFY2(roomy, qPrintable(where));
                for (const auto& [id, r] : at)
                    QVERIFY2(QRect(QPoint(0, 0), size).contains(r), qPrintable(id + QStringLiteral(" at ") + where));
            }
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
        if (least.width() <= available.width() && least.height() <= available.height()) {
            for (const auto& [id, r] : small)
                QVERIFY2(dlg.rect().contains(r), qPrintable(id));
        }

        // Smaller still, as a window manager that ignores the least size
        // may make it: the log box gives way first, and nothing overlaps.
        dlg.setMinimumSize(0, 0);
        for (const QSize& size : {QSize(320, 240), QSize(150, 60)}) {
            ResizeTo(dlg, size);
            const Rects squeezed = Geometries(dlg);
            QVERIFY2(Separate(squeezed, &why), qPrintable(why + QStringLiteral(": ") + Describe(squeezed)));
            QCOMPARE(squeezed, Expected(dlg));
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

    void logBoxFrameIsDrawnWhole()
    {
        // At fractional scale factors the box's scroll bar and text area
        // would cover its right and bottom frame lines.
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        for (const QSize& grow : {QSize(0, 0), QSize(1, 1), QSize(2, 3), QSize(3, 2)}) {
            ResizeTo(dlg, dlg.size() + grow);
            const QImage image = dlg.grab().toImage();
            const double ratio = image.devicePixelRatio();
            const QRect box = Control<QWidget>(dlg, "1006")->geometry();
            const auto device = [ratio](double logical) { return static_cast<int>(std::floor(logical * ratio)); };
            const auto ceilDevice = [ratio](double logical) { return static_cast<int>(std::ceil(logical * ratio)); };
            const int right = box.x() + box.width();
            const int bottom = box.y() + box.height();
            const int midRow = device(box.y() + box.height() / 2.0);
            const int midColumn = device(box.x() + box.width() / 3.0);

            const QRgb left = Darkest(image, true, device(box.x()), ceilDevice(box.x() + 1), midRow);
            const QRgb top = Darkest(image, false, device(box.y()), ceilDevice(box.y() + 1), midColumn);
            const QRgb rightLine = Darkest(image, true, device(right - 1), ceilDevice(right), midRow);
            const QRgb bottomLine = Darkest(image, false, device(bottom - 1), ceilDevice(bottom), midColumn);
            const QString where = QStringLiteral("at scale %1, box %2,%3 %4x%5")
                                      .arg(ratio)
                                      .arg(box.x())
                                      .arg(box.y())
                                      .arg(box.width())
                                      .arg(box.height());
            QVERIFY2(qGray(left) < 230, qPrintable(where));
            QVERIFY2(qGray(rightLine) <= qGray(left) + 8, qPrintable(QStringLiteral("right edge ") + where));
            QVERIFY2(qGray(bottomLine) <= qGray(top) + 8, qPrintable(QStringLiteral("bottom edge ") + where));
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

        // After Browse, Return starts the run: Start is the default button.
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), Control<QWidget>(dlg, "1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), QStringLiteral("0 files, 0 errors"));
    }
};

QTEST_MAIN(CheckDlgLayoutTest)
#include "CheckDlgLayoutTest.moc"
