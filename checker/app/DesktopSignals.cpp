#include "DesktopSignals.h"

#include <QDBusConnection>
#include <QVariantMap>

namespace {

class DBusDesktopSignals final : public IDesktopSignals {
public:
    void LauncherProgress(bool running, double progress, size_t failures) override
    {
        Send(LauncherEntryMessage(running, progress, failures));
    }
    void Notify(const QString& summary, const QString& body) override
    {
        // Not waited for: the window never blocks on the bus.
        Send(NotificationMessage(summary, body));
    }

private:
    static void Send(const QDBusMessage& message)
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            bus.send(message);
    }
};

} // namespace

std::unique_ptr<IDesktopSignals> MakeDBusDesktopSignals()
{
    return std::make_unique<DBusDesktopSignals>();
}

QDBusMessage LauncherEntryMessage(bool running, double progress, size_t failures)
{
    QDBusMessage message
        = QDBusMessage::createSignal(QStringLiteral("/org/vellark/Vellark"),
                                     QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), running ? progress : 0.0);
    properties.insert(QStringLiteral("progress-visible"), running);
    properties.insert(QStringLiteral("count"), static_cast<qint64>(failures));
    properties.insert(QStringLiteral("count-visible"), failures > 0);
    message << QStringLiteral("application://vellark.desktop") << properties;
    return message;
}

QDBusMessage NotificationMessage(const QString& summary, const QString& body)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                         QStringLiteral("/org/freedesktop/Notifications"),
                                         QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vellark"));
    message << QStringLiteral("Vellark") << quint32(0) << QStringLiteral("vellark") << summary << body << QStringList()
            << hints << qint32(-1);
    message.setAutoStartService(true);
    return message;
}
