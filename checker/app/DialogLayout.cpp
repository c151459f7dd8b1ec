#include "DialogLayout.h"

#include <QFont>
#include <QFontMetrics>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace {

int MulDiv(int value, int numerator, int denominator)
{
    return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

// The least size holds for the template's own font, whose dialog units are
// 6 by 13 pixels.
constexpr int kLeastWidth = 320;
constexpr int kLeastHeight = 240;
constexpr int kLeastBaseX = 6;
constexpr int kLeastBaseY = 13;

} // namespace

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabet
        = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseX = std::max(1, (alphabet / 26 + 1) / 2);
    m_baseY = std::max(1, metrics.height());
}

DialogUnits::DialogUnits(int baseX, int baseY)
    : m_baseX(std::max(1, baseX))
    , m_baseY(std::max(1, baseY))
{
}

int DialogUnits::X(int units) const
{
    return MulDiv(units, m_baseX, 4);
}

int DialogUnits::Y(int units) const
{
    return MulDiv(units, m_baseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int cx, int cy) const
{
    return {X(x), Y(y), X(cx), Y(cy)};
}

QSize TemplateSize(const DialogUnits& units)
{
    return {units.X(400), units.Y(249)};
}

namespace {

// The template's rows and columns as lengths in pixels, from its rounded
// rectangles, so that the layout at the template's own size is the
// template exactly.
struct Lengths {
    // Across: the margins, the bottom row (bar, Start, Close) with its gaps,
    // the top row (folder box, Browse) with its gap, and the log box's right
    // margin, which rounding can make differ from the rows' by a pixel.
    int left, bar, barGap, start, buttonGap, close, right;
    int folder, folderGap, browse;
    int logRight;
    // Down: the margins, the top row, the log box and the bottom row.
    int top, topRow, topGap, log, bottomGap, bottomRow, bottom;
};

Lengths TemplateLengths(const DialogUnits& units)
{
    const QSize size = TemplateSize(units);
    const QRect start = units.Rect(287, 229, 50, 13);
    const QRect close = units.Rect(343, 229, 50, 13);
    const QRect folder = units.Rect(7, 7, 329, 13);
    const QRect browse = units.Rect(343, 7, 50, 13);
    const QRect log = units.Rect(7, 27, 386, 196);
    const QRect progress = units.Rect(7, 229, 273, 13);
    Lengths l{};
    l.left = progress.x();
    l.bar = progress.width();
    l.barGap = start.x() - (progress.x() + progress.width());
    l.start = start.width();
    l.buttonGap = close.x() - (start.x() + start.width());
    l.close = close.width();
    l.right = size.width() - (close.x() + close.width());
    l.folder = folder.width();
    l.folderGap = browse.x() - (folder.x() + folder.width());
    l.browse = browse.width();
    l.logRight = size.width() - (log.x() + log.width());
    l.top = folder.y();
    l.topRow = folder.height();
    l.topGap = log.y() - (folder.y() + folder.height());
    l.log = log.height();
    l.bottomGap = progress.y() - (log.y() + log.height());
    l.bottomRow = progress.height();
    l.bottom = size.height() - (progress.y() + progress.height());
    return l;
}

// The narrowest the progress bar is made while the window can afford it:
// a bar squeezed to a sliver no longer reads as one.
int LeastBar(const DialogUnits& units)
{
    return units.X(20);
}

// Ten average characters: a bar that still reads as one at a glance.
int ReadableBar(const DialogUnits& units)
{
    return units.X(40);
}

// About what Start's widest caption, "Continue", needs with the button's
// own margins.
int LeastStart(const DialogUnits& units)
{
    return units.X(40);
}

// Takes up to `deficit` pixels from the lengths, a pixel from each in turn
// so they shrink alike, none below its floor; returns what is still missing.
int Take(int deficit, std::initializer_list<std::pair<int*, int>> lengths)
{
    bool took = true;
    while (deficit > 0 && took) {
        took = false;
        for (const auto& [length, floor] : lengths) {
            if (deficit > 0 && *length > floor) {
                --*length;
                --deficit;
                took = true;
            }
        }
    }
    return deficit;
}

} // namespace

QSize LeastSize(const DialogUnits& units)
{
    const auto scaled = [](int pixels, int base, int templateBase) {
        return std::max(pixels, (pixels * base + templateBase - 1) / templateBase);
    };
    // Never less than the fixed controls need: the buttons at full size, the
    // bar at its least width, and the log box the only thing given up.
    const Lengths l = TemplateLengths(units);
    const QSize size = TemplateSize(units);
    const int width = size.width() - l.bar + std::min(l.bar, LeastBar(units));
    const int height = size.height() - l.log;
    return {std::max(scaled(kLeastWidth, units.BaseX(), kLeastBaseX), width),
            std::max(scaled(kLeastHeight, units.BaseY(), kLeastBaseY), height)};
}

QSize FloorSize(const DialogUnits& units, int logLeast)
{
    // The bar and the log box are the only ones that give way down to here,
    // the bar first across and the log box first down, so at this size the
    // rest keep the template's sizes.
    const Lengths l = TemplateLengths(units);
    const QSize size = TemplateSize(units);
    return {size.width() - l.bar + std::min(l.bar, ReadableBar(units)),
            size.height() - l.log + std::min(l.log, std::max(0, logLeast))};
}

ControlRects LayoutControls(const DialogUnits& units, QSize client)
{
    Lengths l = TemplateLengths(units);
    const QSize size = TemplateSize(units);
    const int rightMargin = l.right;

    // Across. Wider than the template, the stretching controls take it all.
    // Narrower, the bottom row, which has the least to give, sets the
    // margins: the bar gives way down to its least width, then the margins
    // and gaps to a third, Start down to what its captions need, the bar
    // altogether, the margins and gaps altogether, and Start. Close goes
    // last, so it stays whole as long as the window is as wide as it.
    int dx = size.width() - client.width();
    if (dx < 0) {
        l.bar -= dx;
        l.folder -= dx;
    } else {
        dx = Take(dx, {{&l.bar, std::min(l.bar, LeastBar(units))}});
        dx = Take(dx,
                  {{&l.left, l.left / 3},
                   {&l.barGap, l.barGap / 3},
                   {&l.buttonGap, l.buttonGap / 3},
                   {&l.right, l.right / 3}});
        dx = Take(dx, {{&l.start, std::min(l.start, LeastStart(units))}});
        dx = Take(dx, {{&l.bar, 0}});
        dx = Take(dx, {{&l.left, 0}, {&l.barGap, 0}, {&l.buttonGap, 0}, {&l.right, 0}});
        dx = Take(dx, {{&l.start, 0}});
        Take(dx, {{&l.close, 0}});
        // The top row within the same margins: the folder box gives way,
        // then its gap, then Browse.
        int topDx = l.left + l.folder + l.folderGap + l.browse + l.right - client.width();
        topDx = Take(topDx, {{&l.folder, 0}});
        topDx = Take(topDx, {{&l.folderGap, 0}});
        Take(topDx, {{&l.browse, 0}});
    }
    l.logRight = std::max(0, l.logRight - (rightMargin - l.right));
    const int logWidth = std::max(0, client.width() - l.left - l.logRight);

    // Down: the log box gives way, then the margins and gaps to a third and
    // altogether, then the top row, and the bottom row last.
    int dy = size.height() - client.height();
    if (dy < 0) {
        l.log -= dy;
    } else {
        dy = Take(dy, {{&l.log, 0}});
        dy = Take(dy,
                  {{&l.top, l.top / 3},
                   {&l.topGap, l.topGap / 3},
                   {&l.bottomGap, l.bottomGap / 3},
                   {&l.bottom, l.bottom / 3}});
        dy = Take(dy, {{&l.top, 0}, {&l.topGap, 0}, {&l.bottomGap, 0}, {&l.bottom, 0}});
        dy = Take(dy, {{&l.topRow, 0}});
        Take(dy, {{&l.bottomRow, 0}});
    }
    const int logTop = l.top + l.topRow + l.topGap;
    const int rowTop = logTop + l.log + l.bottomGap;

    ControlRects rects;
    rects.folder = QRect(l.left, l.top, l.folder, l.topRow);
    rects.browse = QRect(l.left + l.folder + l.folderGap, l.top, l.browse, l.topRow);
    rects.log = QRect(l.left, logTop, logWidth, l.log);
    rects.progress = QRect(l.left, rowTop, l.bar, l.bottomRow);
    rects.start = QRect(rects.progress.x() + l.bar + l.barGap, rowTop, l.start, l.bottomRow);
    rects.close = QRect(rects.start.x() + l.start + l.buttonGap, rowTop, l.close, l.bottomRow);
    return rects;
}

QRect AlignFrameToDevicePixels(QRect rect, double devicePixelRatio)
{
    if (devicePixelRatio <= 0 || std::abs(devicePixelRatio - std::round(devicePixelRatio)) < 1e-6)
        return rect;
    // A frame line is one logical pixel wide; it shows whole only when that
    // pixel begins on a device pixel. Ratios in use are simple fractions, so a
    // few steps inwards find such a place for each edge.
    const auto whole = [devicePixelRatio](int logical) {
        const double device = logical * devicePixelRatio;
        return std::abs(device - std::round(device)) < 1e-6;
    };
    const auto inwards = [&whole](int from, int step, int limit) {
        for (int candidate = from; candidate != limit && std::abs(candidate - from) < 8; candidate += step)
            if (whole(candidate))
                return candidate;
        return from;
    };
    // Each pair of edges within its half of the box, so nothing turns
    // inside out; a box too thin to have two lines is left as it is.
    const auto align = [&inwards](int from, int length, int* first, int* end) {
        *first = from;
        *end = from + length;
        if (length < 4)
            return;
        *first = inwards(from, 1, from + length / 2);
        // The last pixel of the box holds its right or bottom line.
        *end = inwards(from + length - 1, -1, from + length / 2) + 1;
    };
    int left, right, top, bottom;
    align(rect.x(), rect.width(), &left, &right);
    align(rect.y(), rect.height(), &top, &bottom);
    return {left, top, right - left, bottom - top};
}

QRect PlaceOnScreen(QSize client, QMargins frame, QRect available)
{
    const int frameWidth = frame.left() + frame.right();
    const int frameHeight = frame.top() + frame.bottom();
    const QSize fitted = client.boundedTo(
        QSize(std::max(1, available.width() - frameWidth), std::max(1, available.height() - frameHeight)));
    const int left = available.x() + (available.width() - fitted.width() - frameWidth) / 2;
    const int top = available.y() + (available.height() - fitted.height() - frameHeight) / 2;
    return {QPoint(std::max(available.x(), left) + frame.left(), std::max(available.y(), top) + frame.top()), fitted};
}

std::optional<QRect> RefitForFrame(QRect client, QMargins frame, QRect available, QSize wanted)
{
    if (available.contains(client.marginsAdded(frame)))
        return std::nullopt;
    return PlaceOnScreen(wanted, frame, available);
}
