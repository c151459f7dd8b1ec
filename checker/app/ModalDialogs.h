#pragma once

#include <QString>

#include <optional>

class QWidget;

// The platform's modal dialogs. The window reaches them only through this, so
// tests can answer without a modal dialog.
class IModalDialogs {
public:
    virtual ~IModalDialogs() = default;
    // The chosen folder, or nothing when the user gave none.
    virtual std::optional<QString> ChooseFolder(QWidget* owner, const QString& title) = 0;
    // The file to write, or nothing when the user gave none. `suggested` is
    // the path offered first.
    virtual std::optional<QString> ChooseSaveFile(QWidget* owner, const QString& title, const QString& suggested) = 0;
    // Tells the user that something they asked for has failed.
    virtual void ShowError(QWidget* owner, const QString& title, const QString& text) = 0;
};

// The toolkit's dialogs: a folder chooser with a line in which a path can be
// typed, a save chooser that asks before it replaces a file, a warning box.
class QtModalDialogs final : public IModalDialogs {
public:
    std::optional<QString> ChooseFolder(QWidget* owner, const QString& title) override;
    std::optional<QString> ChooseSaveFile(QWidget* owner, const QString& title, const QString& suggested) override;
    void ShowError(QWidget* owner, const QString& title, const QString& text) override;
};

// Keeps the toolkit's file dialog from writing its history and folder to
// ~/.config/QtProject.conf: the window remembers nothing between runs. Call
// once, before the first dialog; the program itself keeps no settings, and
// no settings of the user's are read for it either.
void KeepNoDialogHistory();
