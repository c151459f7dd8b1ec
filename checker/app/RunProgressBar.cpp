#include "RunProgressBar.h"

#include <QStyleOptionProgressBar>

namespace {

QColor Mix(const QColor& a, const QColor& b, double share)
{
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * share),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * share),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * share));
}

} // namespace

RunProgressBar::RunProgressBar(QWidget* parent)
    : QProgressBar(parent)
{
    setTextVisible(false);
}

void RunProgressBar::initStyleOption(QStyleOptionProgressBar* option) const
{
    QProgressBar::initStyleOption(option);
    // Towards the text colour, so dark themes get a lighter groove.
    const QPalette& palette = option->palette;
    option->palette.setColor(QPalette::Base,
                             Mix(palette.color(QPalette::Window), palette.color(QPalette::WindowText), 0.1));
}
