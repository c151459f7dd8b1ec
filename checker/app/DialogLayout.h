#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QFont;

// The window's template is laid out in dialog units, so it scales with the
// font: a horizontal unit is a quarter of the average character width, a
// vertical one an eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int cx, int cy) const;
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    int m_baseX = 1;
    int m_baseY = 1;
};

// Where the window's six controls go, in client coordinates.
struct ControlRects {
    QRect start;    // IDOK
    QRect close;    // IDCANCEL
    QRect folder;   // 1004
    QRect browse;   // 1005
    QRect log;      // 1006
    QRect progress; // 1007
};

// The template's client size.
QSize TemplateSize(const DialogUnits& units);

// The least client size: 320 by 240 pixels for the template's own font, and
// as much more as the dialog units grow, so that a large font never leaves the
// buttons outside the window; never less than the buttons at full size and
// the progress bar at its least width need.
QSize LeastSize(const DialogUnits& units);

// The least client size at which every control keeps its use: the template's
// margins and buttons, the progress bar ten average characters wide and the
// log box `logLeast` pixels tall. A window smaller than this lays its
// controls out at this size and scrolls them.
QSize FloorSize(const DialogUnits& units, int logLeast);

// The controls for a client size. Each control keeps its template distance to
// the edges it is anchored to: the folder box, the log box and the progress
// bar stretch, Browse keeps to the right edge, and the bottom row to the
// bottom. The rectangles depend only on the size, so any sequence of resizes
// ends where the size says. In a client too small for the template the log box
// gives way first, then the folder box and the progress bar, the latter only
// down to a least width. Below the least size (a screen too small for it) the
// margins and gaps narrow to a third, Start to what its captions need, then
// the bar, the margins and gaps and Start give way altogether. Close gives
// way last, so it stays whole and inside the client area whenever the client
// is as large as it. No rectangle ever has a negative size, overlaps another
// or leaves the client area.
ControlRects LayoutControls(const DialogUnits& units, QSize client);

// At a fractional device pixel ratio a framed box's frame lines that begin
// between device pixels are lost: the left and top ones under the box's own
// background, the right and bottom ones under its scroll bars and text area,
// which are rounded outwards to whole device pixels. Moves each edge
// inwards, by as few pixels as it takes, to where its frame line begins on a
// whole device pixel. `rect` is in window coordinates.
QRect AlignFrameToDevicePixels(QRect rect, double devicePixelRatio);

// The client rectangle for a window that would like `client` and has a frame
// of `frame` around it: no larger than `available` allows and centred on it.
QRect PlaceOnScreen(QSize client, QMargins frame, QRect available);

// Once the window manager has framed the window at `client` with `frame`:
// nothing to do while the whole frame lies on `available`; otherwise the
// client rectangle that puts the window of the size it would like, `wanted`,
// on it with that frame.
std::optional<QRect> RefitForFrame(QRect client, QMargins frame, QRect available, QSize wanted);
