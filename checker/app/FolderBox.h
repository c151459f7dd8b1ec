#pragma once

#include <QLineEdit>

// The folder box: read-only, so it is drawn as the styles draw a read-only
// box, on the window's colour, and without the focus frame of a box that
// takes typing. The path in it can still be selected and copied.
class FolderBox final : public QLineEdit {
    Q_OBJECT

public:
    explicit FolderBox(QWidget* parent = nullptr);

protected:
    void initStyleOption(QStyleOptionFrame* option) const override;
};
