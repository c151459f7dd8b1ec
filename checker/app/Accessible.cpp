#include "Accessible.h"

#include "FolderBox.h"
#include "RunProgressBar.h"

#include <QAccessibleWidget>
#include <QKeySequence>
#include <QPushButton>

namespace {

// The folder box: text to read, not to edit. Qt's line edit reports every
// box as editable, a read-only one too, and screen readers announce it as a
// box to type in; plain static text would hide the path from their text
// commands. So: text, never editable, with the text interface to read it.
class AccessibleFolderBox final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit AccessibleFolderBox(FolderBox* box)
        : QAccessibleWidget(box, QAccessible::EditableText)
    {
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                               : QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return Box()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.editable = false;
        s.selectableText = true;
        return s;
    }

    // The text interface, on the box's own selection and caret.
    void selection(int index, int* start, int* end) const override
    {
        *start = *end = 0;
        if (index == 0 && Box()->hasSelectedText()) {
            *start = Box()->selectionStart();
            *end = Box()->selectionEnd();
        }
    }
    int selectionCount() const override { return Box()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { Box()->deselect(); }
    void setSelection(int, int start, int end) override { Box()->setSelection(start, end - start); }
    int cursorPosition() const override { return Box()->cursorPosition(); }
    void setCursorPosition(int position) override { Box()->setCursorPosition(position); }
    QString text(int start, int end) const override { return Box()->text().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(Box()->text().size()); }
    QRect characterRect(int) const override { return {}; } // the line edit keeps its glyph places private
    int offsetAtPoint(const QPoint& point) const override
    {
        return Box()->cursorPositionAt(Box()->mapFromGlobal(point));
    }
    void scrollToSubstring(int, int end) override { Box()->setCursorPosition(end); }
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    FolderBox* Box() const { return static_cast<FolderBox*>(widget()); }
};

// The bar: its value in percent of the file in hand, not in samples.
class AccessibleProgressBar final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleProgressBar(RunProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar)
    {
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                : QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QStringLiteral("%1%").arg(Percent());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return Percent(); }
    void setCurrentValue(const QVariant&) override { }
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    int Percent() const
    {
        const auto* bar = static_cast<const RunProgressBar*>(widget());
        const qint64 span = qint64(bar->maximum()) - bar->minimum();
        return span <= 0 ? 0 : static_cast<int>((qint64(bar->value()) - bar->minimum()) * 100 / span);
    }
};

// The window's buttons: every action names the button's mnemonic as a screen
// reader reads it aloud ("Alt+S"). Qt's own button gives the default
// button's press as "Enter", which pressing Enter does only while no other
// button has the focus, and its focus action a lower-case letter.
class AccessibleButton final : public QAccessibleWidget {
public:
    explicit AccessibleButton(QPushButton* button)
        : QAccessibleWidget(button, QAccessible::Button)
    {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && Button()->accessibleName().isEmpty())
            return QString(Button()->text()).remove(QLatin1Char('&'));
        if (t == QAccessible::Accelerator)
            return Binding();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.pressed = Button()->isDown();
        s.defaultButton = Button()->isDefault();
        return s;
    }
    QStringList actionNames() const override
    {
        QStringList names;
        if (widget()->isEnabled())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            if (widget()->isEnabled())
                Button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
    QStringList keyBindingsForAction(const QString& name) const override
    {
        const QString binding = Binding();
        if (binding.isEmpty() || !actionNames().contains(name))
            return {};
        return {binding};
    }

private:
    QPushButton* Button() const { return static_cast<QPushButton*>(widget()); }
    QString Binding() const { return QKeySequence::mnemonic(Button()->text()).toString(QKeySequence::NativeText); }
};

QAccessibleInterface* Factory(const QString& className, QObject* object)
{
    // Only the main window's buttons: the file dialogs keep Qt's own.
    if (className == QLatin1String("QPushButton") && static_cast<QWidget*>(object)->window()->inherits("CCheckDlg"))
        return new AccessibleButton(static_cast<QPushButton*>(object));
    if (className == QLatin1String("FolderBox"))
        return new AccessibleFolderBox(static_cast<FolderBox*>(object));
    if (className == QLatin1String("RunProgressBar"))
        return new AccessibleProgressBar(static_cast<RunProgressBar*>(object));
    return nullptr;
}

} // namespace

void InstallAccessibleControls()
{
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    (void)installed;
}
