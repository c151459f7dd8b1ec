// Opens the Vellark window on the display it is given, waits until the window
// manager has framed it and it has settled, and prints one line of figures:
// the window's X id, scale, font and dialog units, the client rectangle in
// device pixels, whether each edge of the log box's frame shows in the
// window's own pixels, the progress bar's size, whether every control, Close
// above all, lies inside the client area, and Close's right margin beside the
// template's. Not a
// test: bench/window/looks.sh runs it over scales, fonts and screens and adds
// what only the X server knows, the frame.
//
//   vellark-window-looks [SETTLE_MS [HOLD_MS]]
//
// HOLD_MS keeps the window open after the line is printed, for a look from
// outside. LOOKS_SHOT names a PNG for the window's own pixels.
#include "CCheckDlg.h"
#include "DialogLayout.h"
#include "NoDialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Whether a one-pixel frame line along one edge of `box` (logical, in the
// window) shows in `image` (device pixels of the window): at five places
// along the edge, the darkest device pixel the line covers must be clearly
// darker than both the window outside the box and the box's inside.
bool EdgeShows(const QImage& image, const QRect& box, double ratio, char edge)
{
    const auto lo = [ratio](double v) { return static_cast<int>(std::floor(v * ratio)); };
    const auto hi = [ratio](double v) { return static_cast<int>(std::ceil(v * ratio)); };
    const bool vertical = edge == 'L' || edge == 'R';
    const int line = edge == 'L' ? box.left() : edge == 'T' ? box.top() : edge == 'R' ? box.right() : box.bottom();
    const int outside = edge == 'L' || edge == 'T' ? line - 2 : line + 3;
    const int inside = edge == 'L' || edge == 'T' ? line + 4 : line - 20; // past a scroll bar on the right
    for (int k = 1; k <= 5; ++k) {
        const double along = vertical ? box.top() + box.height() * k / 6.0 : box.left() + box.width() * k / 12.0;
        const auto gray = [&](int from, int to) {
            int darkest = 255;
            for (int i = from; i < to; ++i) {
                const QPoint at = vertical ? QPoint(i, lo(along)) : QPoint(lo(along), i);
                if (image.rect().contains(at))
                    darkest = std::min(darkest, qGray(image.pixel(at)));
            }
            return darkest;
        };
        const int lineGray = gray(lo(line), hi(line + 1));
        const int outsideGray = gray(lo(outside), hi(outside + 1));
        const int insideGray = gray(lo(inside), hi(inside + 1));
        if (lineGray > std::min(outsideGray, insideGray) - 20)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int settleMs = argc > 1 ? std::atoi(argv[1]) : 2000;
    CCheckDlg dlg({}, std::make_unique<NoDialogs>());
    dlg.show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < settleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    const double ratio = dlg.devicePixelRatioF();
    const QRect client = dlg.geometry();
    const DialogUnits units(dlg.font());
    if (std::getenv("LOOKS_SHOT"))
        dlg.screen()->grabWindow(dlg.winId()).save(QString::fromLocal8Bit(std::getenv("LOOKS_SHOT")));
    // The controls lie on a page that scrolls where the window is smaller
    // than they need: the page is what they must fit, and its picture shows
    // the log box's frame whether or not it is scrolled into view.
    auto* scroll = dlg.findChild<QScrollArea*>();
    QWidget* page = scroll->widget();
    const QImage image = page->grab().toImage();
    const bool scrolls = page->width() > scroll->viewport()->width() || page->height() > scroll->viewport()->height();
    auto* logBox = dlg.findChild<QPlainTextEdit*>(QStringLiteral("1006"));
    const int logLines = logBox->viewport()->height() / QFontMetrics(logBox->font()).lineSpacing();

    const auto control
        = [&dlg](const char* id) { return dlg.findChild<QWidget*>(QString::fromLatin1(id))->geometry(); };
    const QRect log = control("1006");
    QString edges;
    for (char edge : {'L', 'T', 'R', 'B'})
        edges += EdgeShows(image, log, ratio, edge) ? QChar::fromLatin1(edge) : QLatin1Char('-');

    const QRect inClient(QPoint(0, 0), page->size());
    // The template's own right margin, rounding included.
    const QSize full = TemplateSize(units);
    const QRect fullClose = LayoutControls(units, full).close;
    const int templateMargin = full.width() - (fullClose.x() + fullClose.width());
    bool allInside = true;
    for (const char* id : {"1", "2", "1004", "1005", "1006", "1007"})
        allInside = allInside && inClient.contains(control(id));
    const QRect close = control("2");
    const QRect bar = control("1007");
    std::printf("wid=%llu scale=%g font=\"%s\" %dpt du=%dx%d client=%dx%d+%d+%d min=%dx%d log=%s bar=%dx%d "
                "close=%d,%d,%dx%d close_in_client=%s close_margin=%d/%d all_in_client=%s log_lines=%d scrolls=%s\n",
                static_cast<unsigned long long>(dlg.winId()), ratio, qPrintable(dlg.font().family()),
                dlg.font().pointSize(), units.BaseX(), units.BaseY(), qRound(client.width() * ratio),
                qRound(client.height() * ratio), qRound(client.x() * ratio), qRound(client.y() * ratio),
                dlg.minimumWidth(), dlg.minimumHeight(), qPrintable(edges), bar.width(), bar.height(), close.x(),
                close.y(), close.width(), close.height(), inClient.contains(close) ? "yes" : "NO",
                page->width() - (close.x() + close.width()), templateMargin, allInside ? "yes" : "NO", logLines,
                scrolls ? "yes" : "no");
    std::fflush(stdout);
    const int holdMs = argc > 2 ? std::atoi(argv[2]) : 0;
    clock.restart();
    while (clock.elapsed() < holdMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
}
