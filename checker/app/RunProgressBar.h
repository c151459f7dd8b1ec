#pragma once

#include <QProgressBar>

// The progress bar, without text. Its empty groove is shaded a little darker
// than the window, so that even with nothing done it reads as a bar to fill
// rather than as an empty text box.
class RunProgressBar final : public QProgressBar {
    Q_OBJECT

public:
    explicit RunProgressBar(QWidget* parent = nullptr);

protected:
    void initStyleOption(QStyleOptionProgressBar* option) const override;
};
