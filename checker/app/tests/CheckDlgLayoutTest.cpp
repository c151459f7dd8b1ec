// The window's controls on resizing, and the template's proportions.
#include "AppTestSupport.h"

#include <QFontMetrics>

#include <map>

namespace {

const char* const kIds[] = {"1", "2", "1004", "1005", "1006", "1007"};

std::map<QString, QRect> Geometries(QWidget& dlg)
{
    std::map<QString, QRect> result;
    for (const char* id : kIds)
        result[QString::fromLatin1(id)] = Control<QWidget>(dlg, id)->geometry();
    return result;
}

void ResizeTo(QWidget& dlg, QSize size)
{
    dlg.resize(size);
    QTRY_COMPARE(dlg.size(), size);
}

} // namespace

class CheckDlgLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void controlsFollowTheEdgesTheyAreAnchoredTo()
    {
        CCheckDlg dlg({}, std::make_unique<FakeChooser>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QSize first = dlg.size();
        const auto before = Geometries(dlg);

        ResizeTo(dlg, first + QSize(100, 50));
        const auto after = Geometries(dlg);
        // left, top, right, bottom moved by dx = 100 and dy = 50
        const std::map<QString, QMargins> moved = {
            {"1004", {0, 0, 100, 0}},   // folder box grows in width
            {"1005", {100, 0, 100, 0}}, // Browse moves sideways
            {"1006", {0, 0, 100, 50}},  // log box grows both ways
            {"1007", {0, 50, 100, 50}}, // progress bar grows in width and moves down
            {"1", {100, 50, 100, 50}},  // Start and Close keep to the bottom-right corner
            {"2", {100, 50, 100, 50}},
        };
        for (const auto& [id, change] : moved) {
            const QRect expected = before.at(id).adjusted(change.left(), change.top(), change.right(), change.bottom());
            QVERIFY2(after.at(id) == expected, qPrintable(id));
        }

        // Growing in steps and shrinking back ends where it began.
        ResizeTo(dlg, first + QSize(300, 10));
        ResizeTo(dlg, first + QSize(-40, -30));
        ResizeTo(dlg, first);
        QVERIFY(Geometries(dlg) == before);
    }

    void minimisingMovesNothing()
    {
        CCheckDlg dlg({}, std::make_unique<FakeChooser>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const auto before = Geometries(dlg);
        dlg.showMinimized();
        QTRY_VERIFY(dlg.isMinimized());
        dlg.showNormal();
        QTRY_VERIFY(!dlg.isMinimized());
        QVERIFY(Geometries(dlg) == before);
    }

    void cannotBeMadeSmallerThanTheLeastSize()
    {
        CCheckDlg dlg({}, std::make_unique<FakeChooser>(std::nullopt));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.resize(100, 100);
        QCOMPARE(dlg.size(), QSize(CCheckDlg::kMinimumWidth, CCheckDlg::kMinimumHeight));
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
        const QFont original = QApplication::font();
        QFont font = original;
        font.setPointSize(pointSize);
        QApplication::setFont(font);
        CCheckDlg dlg({}, std::make_unique<FakeChooser>(std::nullopt));
        QApplication::setFont(original);

        const auto at = Geometries(dlg);
        // Every caption a button ever shows fits inside it.
        const QFontMetrics metrics(dlg.font());
        for (const auto& [id, caption] :
             std::map<QString, QString>{{"1", "Continue"}, {"2", "Cancel"}, {"1005", "Browse"}}) {
            QVERIFY2(metrics.horizontalAdvance(caption) < at.at(id).width(), qPrintable(caption));
            QVERIFY2(metrics.height() < at.at(id).height(), qPrintable(caption));
        }
        // The template's rows and columns stay apart and inside the window.
        QVERIFY(at.at("1004").right() < at.at("1005").left());
        QVERIFY(at.at("1004").bottom() < at.at("1006").top());
        QVERIFY(at.at("1006").bottom() < at.at("1007").top());
        QVERIFY(at.at("1007").right() < at.at("1").left());
        QVERIFY(at.at("1").right() < at.at("2").left());
        QVERIFY(at.at("2").right() < dlg.width() && at.at("2").bottom() < dlg.height());
    }
};

QTEST_MAIN(CheckDlgLayoutTest)
#include "CheckDlgLayoutTest.moc"
