#include "DialogLayout.h"

#include <QFont>
#include <QFontMetrics>

#include <algorithm>
#include <cmath>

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

QSize LeastSize(const DialogUnits& units)
{
    const auto scaled = [](int pixels, int base, int templateBase) {
        return std::max(pixels, (pixels * base + templateBase - 1) / templateBase);
    };
    return {scaled(kLeastWidth, units.BaseX(), kLeastBaseX), scaled(kLeastHeight, units.BaseY(), kLeastBaseY)};
}

ControlRects LayoutControls(const DialogUnits& units, QSize client)
{
    // The template, as laid out at its own size.
    const QRect start = units.Rect(287, 229, 50, 13);
    const QRect close = units.Rect(343, 229, 50, 13);
    const QRect folder = units.Rect(7, 7, 329, 13);
    const QRect browse = units.Rect(343, 7, 50, 13);
    const QRect log = units.Rect(7, 27, 386, 196);
    const QRect progress = units.Rect(7, 229, 273, 13);

    const QSize size = TemplateSize(units);
    const int dx = client.width() - size.width();
    const int dy = client.height() - size.height();
    // Each stretching control shrinks to nothing at most; the controls anchored
    // beyond it then stay put rather than slide over it.
    const int rowDy = std::max(dy, -log.height());
    const int topDx = std::max(dx, -folder.width());
    const int logDx = std::max(dx, -log.width());
    const int bottomDx = std::max(dx, -progress.width());

    ControlRects rects;
    rects.folder = folder.adjusted(0, 0, topDx, 0);
    rects.browse = browse.translated(topDx, 0);
    rects.log = log.adjusted(0, 0, logDx, rowDy);
    rects.progress = progress.adjusted(0, rowDy, bottomDx, rowDy);
    rects.start = start.translated(bottomDx, rowDy);
    rects.close = close.translated(bottomDx, rowDy);
    return rects;
}

QRect AlignFrameToDevicePixels(QRect rect, double devicePixelRatio)
{
    if (devicePixelRatio <= 0 || std::abs(devicePixelRatio - std::round(devicePixelRatio)) < 1e-6)
        return rect;
    // The last logical pixel of the box holds its frame line; it shows whole
    // only when that pixel begins on a device pixel. Ratios in use are simple
    // fractions, so a few steps inwards find such an edge.
    const auto aligned = [devicePixelRatio](int end, int least) {
        for (int candidate = end; candidate > least && candidate > end - 8; --candidate) {
            const double device = (candidate - 1) * devicePixelRatio;
            if (std::abs(device - std::round(device)) < 1e-6)
                return candidate;
        }
        return end;
    };
    const int right = aligned(rect.x() + rect.width(), rect.x() + 2);
    const int bottom = aligned(rect.y() + rect.height(), rect.y() + 2);
    return {rect.x(), rect.y(), right - rect.x(), bottom - rect.y()};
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
