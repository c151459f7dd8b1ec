#include "FolderChooser.h"

#include <QFileDialog>

std::optional<QString> DialogFolderChooser::ChooseFolder(QWidget* owner, const QString& title)
{
    const QString folder = QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}
