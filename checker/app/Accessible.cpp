#include "Accessible.h"

#include "FolderBox.h"
#include "RunProgressBar.h"

#include <QAccessibleWidget>

namespace {

// The folder box: text to read, not to edit. Qt's line edit reports a
// read-only box as editable too.
class AccessibleFolderBox final : public QAccessibleWidget {
public:
    explicit AccessibleFolderBox(FolderBox* box)
        : QAccessibleWidget(box, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<const FolderBox*>(widget())->text();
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

QAccessibleInterface* Factory(const QString& className, QObject* object)
{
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
