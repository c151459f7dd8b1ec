#pragma once

#include "ModalDialogs.h"

#include <optional>

// The window's dialogs for a bench: nothing is ever chosen, and nothing shows.
class NoDialogs final : public IModalDialogs {
public:
    std::optional<QString> ChooseFolder(QWidget*, const QString&) override { return std::nullopt; }
    std::optional<QString> ChooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    void ShowError(QWidget*, const QString&, const QString&) override { }
};
