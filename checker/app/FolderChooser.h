#pragma once

#include <QString>

#include <optional>

class QWidget;

// Asks the user for a folder. The window reaches the platform's chooser only
// through this, so tests can answer without a modal dialog.
class IFolderChooser {
public:
    virtual ~IFolderChooser() = default;
    // The chosen folder, or nothing when the user gave none.
    virtual std::optional<QString> ChooseFolder(QWidget* owner, const QString& title) = 0;
};

// The toolkit's folder dialog, with a line in which a path can be typed.
class DialogFolderChooser final : public IFolderChooser {
public:
    std::optional<QString> ChooseFolder(QWidget* owner, const QString& title) override;
};
