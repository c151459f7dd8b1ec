#include "FolderBox.h"

#include <QStyleOptionFrame>

FolderBox::FolderBox(QWidget* parent)
    : QLineEdit(parent)
{
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::ClickFocus); // no tab stop
}

void FolderBox::initStyleOption(QStyleOptionFrame* option) const
{
    QLineEdit::initStyleOption(option);
    option->state &= ~QStyle::State_HasFocus;
    option->palette.setBrush(QPalette::Base, option->palette.window());
}
