/*
 * Talks to the desktop over the session D-Bus: it builds the launcher-entry Update signal and the
 * Notify call, and sends them only while the bus is connected. Notify is sent asynchronously. When
 * the server's reply gives the notification's id, the click callback is stored under that id. The
 * ActionInvoked listener, connected on the first Notify, runs and drops that callback on a
 * "default" action. Opening a folder hands QDesktopServices a file URL made from the path's bytes.
 */
#include "DesktopSignals.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QVariantMap>

#include <map>

namespace {

const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");

class DBusDesktopSignals final : public QObject, public IDesktopSignals {
    Q_OBJECT

public:
    void LauncherProgress(bool running, double progress, size_t failures) override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            bus.send(LauncherEntryMessage(running, progress, failures));
    }

    void Notify(const QString& summary, const QString& body, std::function<void()> onDefault) override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        // If connecting fails, the flag stays false, so the next Notify tries again.
        if (!m_listening)
            m_listening = bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("ActionInvoked"),
                                      this, SLOT(ActionInvoked(uint, QString)));
        // Not waited for: the window never blocks on the bus. The reply's
        // id tells which notification a click later belongs to.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(NotificationMessage(summary, body)), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, onDefault = std::move(onDefault)](QDBusPendingCallWatcher* call) {
                    const QDBusPendingReply<uint> reply = *call;
                    // A failed call or an empty callback stores nothing, so a click on that
                    // notification does nothing.
                    if (reply.isValid() && onDefault)
                        m_onDefault[reply.value()] = onDefault;
                    call->deleteLater();
                });
    }

    void OpenContainingFolder(const std::string& file) override
    {
        QDesktopServices::openUrl(ContainingFolderUrl(file));
    }

private slots:
    void ActionInvoked(uint id, const QString& action)
    {
        const auto it = m_onDefault.find(id);
        if (it == m_onDefault.end() || action != QLatin1String("default"))
            return;
        // The callback is copied and erased before it is called, so each one runs at most once and
        // may itself call Notify while the map changes.
        const std::function<void()> onDefault = it->second;
        m_onDefault.erase(it);
        onDefault();
    }

private:
    bool m_listening = false;
    std::map<uint, std::function<void()>> m_onDefault;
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
    // A stopped run sends progress 0, hidden, and the failure count is hidden while it is 0.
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
        = QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vellark"));
    // "default" is what a click on the notification itself invokes.
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Show Vellark")};
    // Notify's arguments in the specification's order: app name, replaces-id 0 for a new
    // notification, icon, summary, body, actions as id/label pairs, hints, and timeout -1 for the
    // server's default.
    message << QStringLiteral("Vellark") << quint32(0) << QStringLiteral("vellark") << summary << body << actions
            << hints << qint32(-1);
    message.setAutoStartService(true);
    return message;
}

QUrl ContainingFolderUrl(const std::string& file)
{
    const size_t slash = file.rfind('/');
    // For example, music/a.flac gives music, /a.flac gives /, and a.flac gives . ; a relative
    // result is then prefixed with the current folder, say /data/music.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (folder.front() != '/') {
        // A relative path given on the command line: from where the program started.
        const QByteArray here = QFile::encodeName(QDir::currentPath());
        folder = here.toStdString() + "/" + folder;
    }
    return QUrl::fromEncoded("file://" + QByteArray::fromStdString(folder).toPercentEncoding("/"));
}

#include "DesktopSignals.moc"
