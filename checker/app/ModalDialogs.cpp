#include "ModalDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>

void KeepNoDialogHistory()
{
    // The dialog writes its history through QSettings(UserScope, "QtProject")
    // in the native format, which no option turns off. The program keeps no
    // settings of its own, so the user scope's native files are sent below
    // a path that is no folder: they can be neither read nor written, and
    // the dialog, which ignores its settings' status, works as before.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
}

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
