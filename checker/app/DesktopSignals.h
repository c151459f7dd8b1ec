#pragma once

#include <QDBusMessage>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// What the window tells the desktop beyond its own frame: the run's progress
// and failures for the task bar or dock, and a notification when a long run
// ends unseen. The window reaches the desktop only through this, so tests can
// listen without a session bus.
class IDesktopSignals {
public:
    virtual ~IDesktopSignals() = default;
    // progress: 0..1, shown while `running`; failures: shown when not 0.
    virtual void LauncherProgress(bool running, double progress, size_t failures) = 0;
    // onDefault: called on the window thread when the notification is
    // clicked (its default action).
    virtual void Notify(const QString& summary, const QString& body, std::function<void()> onDefault) = 0;
    // Shows the folder that holds `file` (its path's bytes) in the desktop's
    // file manager.
    virtual void OpenContainingFolder(const std::string& file) = 0;
};

// The freedesktop ways, on the session bus: the launcher-entry signal
// (com.canonical.Unity.LauncherEntry.Update, read by docks and task managers)
// for vellark.desktop, and org.freedesktop.Notifications.Notify with a default
// action, whose ActionInvoked signal is listened for. Without a session bus,
// nothing is sent. A folder is opened as the desktop opens a folder's URL:
// through the portal inside a sandbox, through xdg-open outside one.
std::unique_ptr<IDesktopSignals> MakeDBusDesktopSignals();

// The messages it sends, for tests.
QDBusMessage LauncherEntryMessage(bool running, double progress, size_t failures);
QDBusMessage NotificationMessage(const QString& summary, const QString& body);
// The URL of the folder that holds `file`, its bytes percent-encoded as they are.
QUrl ContainingFolderUrl(const std::string& file);
