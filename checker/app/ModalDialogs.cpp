#include "ModalDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

std::optional<QString> QtModalDialogs::ChooseFolder(QWidget* owner, const QString& title)
{
    const QString folder = QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

std::optional<QString> QtModalDialogs::ChooseSaveFile(QWidget* owner, const QString& title, const QString& suggested)
{
    const QString file
        = QFileDialog::getSaveFileName(owner, title, suggested, QStringLiteral("Text files (*.txt);;All files (*)"));
    if (file.isEmpty())
        return std::nullopt;
    return file;
}

void QtModalDialogs::ShowError(QWidget* owner, const QString& title, const QString& text)
{
    QMessageBox::warning(owner, title, text);
}
