// Scans of the paths the user gives: off the window's thread, cancellable, and
// telling of what they could not read.
#include "AppTestSupport.h"

#include "testsupport/TempDir.h"

#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QStyleHints>
#include <QUrl>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>

using Names = std::vector<std::string>;
Q_DECLARE_METATYPE(Names)

namespace {

QString Q(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

void DropOn(QWidget& target, const Names& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const std::string& path : paths)
        urls.append(QUrl::fromLocalFile(Q(path)));
    mime.setUrls(urls);
    const QPoint where(target.width() / 2, target.height() / 2);
    QDragEnterEvent enter(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    QDropEvent drop(QPointF(where), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &drop);
}

// Root reads any folder, whatever its mode, by the capabilities that override
// permissions. They are left out of this thread's effective set, and so of
// every thread it starts, while this lives; the permitted set keeps them.
class PermissionsBindRoot {
public:
    PermissionsBindRoot()
    {
        if (geteuid() != 0 || syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~PermissionsBindRoot()
    {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    PermissionsBindRoot(const PermissionsBindRoot&) = delete;
    PermissionsBindRoot& operator=(const PermissionsBindRoot&) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

// A folder of mode 000 for as long as this lives.
class LockedFolder {
public:
    explicit LockedFolder(std::string path)
        : m_path(std::move(path))
    {
        std::filesystem::create_directories(m_path);
        WriteFlac(std::filesystem::path(m_path) / "hidden.flac", 0.5);
        chmod(m_path.c_str(), 0);
    }
    ~LockedFolder() { chmod(m_path.c_str(), 0700); }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool Locked() const
    {
        DIR* dir = opendir(m_path.c_str());
        if (!dir)
            return true;
        closedir(dir);
        return false;
    }

private:
    std::string m_path;
};

enum class Given { CommandLine, Drop, Start, DropDuringRun, DropAfterRun };

} // namespace

Q_DECLARE_METATYPE(Given)

class CheckDlgScanTest : public QObject {
    Q_OBJECT

private slots:
    // Held on the scan's thread, the scan leaves the window working and
    // showing that it scans; Cancel then starts nothing.
    void aHeldScanLeavesTheWindowWorkingAndCancelStartsNothing_data()
    {
        QTest::addColumn<Given>("given");
        QTest::newRow("command line") << Given::CommandLine;
        QTest::newRow("drop") << Given::Drop;
        QTest::newRow("Start") << Given::Start;
    }

    void aHeldScanLeavesTheWindowWorkingAndCancelStartsNothing()
    {
        QFETCH(Given, given);
        TempDir dir;
        for (const char* name : {"a.flac", "b.flac", "c.flac"})
            WriteFlac(dir.path() / "music" / name, 0.5);
        const std::string music = dir / "music";
        HeldDlg dlg(given == Given::CommandLine ? Names{music} : Names{}, std::make_unique<FakeDialogs>(Q(music)));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldScanWhenFound(2);
        dlg.show();
        if (given == Given::Drop)
            DropOn(dlg, {music});
        if (given == Given::Start) {
            QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        }
        QTRY_VERIFY(dlg.IsHeld());

        bool handled = false;
        QTimer::singleShot(0, &dlg, [&] { handled = true; });
        QTRY_VERIFY(handled);
        QTRY_COMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 scanning, 2 files found"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Cancel"));
        QVERIFY(!StartEnabled(dlg));
        QVERIFY(!dlg.Control().Busy());

        QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton);
        QVERIFY(dlg.isVisible());
        dlg.Release();
        QTRY_VERIFY(!dlg.Scanning());
        QCoreApplication::processEvents();
        QCOMPARE(ended.count(), 0);
        QVERIFY(!dlg.Control().Busy());
        QVERIFY(dlg.Control().Queue().Empty());
        QVERIFY(LogText(dlg).isEmpty());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
        QVERIFY(StartEnabled(dlg));
        QVERIFY(dlg.isVisible());
    }

    // The window's close command during a scan is Escape: the scan stops,
    // and the window and the last run's log stay.
    void closingTheWindowDuringAScanStopsTheScanAndKeepsTheLog()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.2);
        WriteFlac(dir.path() / "music" / "b.flac", 0.2);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(ended.wait());
        const QString log = PassedLog({dir / "a.flac"});
        QCOMPARE(LogText(dlg), log);

        dlg.HoldScanWhenFound(0);
        DropOn(dlg, {dir / "music"});
        QTRY_VERIFY(dlg.IsHeld());
        dlg.close(); // the window manager's close button
        dlg.Release();
        QTRY_VERIFY(!dlg.Scanning());
        QCoreApplication::processEvents();
        QVERIFY(dlg.isVisible());
        QCOMPARE(LogText(dlg), log);
        QCOMPARE(ended.count(), 1); // the scan started nothing
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));

        // Idle, once past the double-click interval, it closes.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        dlg.close();
        QVERIFY(!dlg.isVisible());
    }

    // The first drop's scan is held while the second drop's scan could be
    // done at once: the queue still has them in the order dropped.
    void dropsKeepTheirOrderWhenTheirScansOverlap()
    {
        TempDir dir;
        WriteFlac(dir.path() / "one" / "a.flac", 0.5, 1);
        WriteFlac(dir.path() / "two" / "b.flac", 0.5, 2);
        HeldDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldScanWhenFound(1);
        dlg.show();
        DropOn(dlg, {dir / "one"});
        QTRY_VERIFY(dlg.IsHeld());
        DropOn(dlg, {dir / "two"});
        // The run the first drop starts waits at its first frame, so the
        // second drop joins it.
        dlg.HoldAfterFrame(1);
        dlg.Release();
        QTRY_VERIFY(!dlg.Scanning() && dlg.IsHeld());
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(ended.count(), 1);
        QCOMPARE(dlg.Control().Queue().Snapshot(), (Names{dir / "one/a.flac", dir / "two/b.flac"}));
    }

    // A folder that cannot be read and a path that does not exist are told
    // in the log before the files' lines of the run they were given to.
    void pathsThatCannotBeReadAreToldBeforeTheirFiles_data()
    {
        QTest::addColumn<Given>("given");
        QTest::addColumn<Names>("names"); // relative to the test folder
        QTest::addColumn<QString>("log"); // "@" stands for the test folder
        const QString locked = QStringLiteral("cannot read folder '@/music/locked': Permission denied\n");
        const QString missing = QStringLiteral("cannot access '@/no\\nwhere': No such file or directory\n");
        const QString music = QStringLiteral("[1/1]\t@/music/a.flac...OK\n1 files, 0 errors");
        QTest::newRow("command line") << Given::CommandLine << Names{"music", "no\nwhere"} << locked + missing + music;
        QTest::newRow("drop") << Given::Drop << Names{"music", "no\nwhere"} << locked + missing + music;
        // Nothing to check: no run starts, and the note stays alone.
        QTest::newRow("drop of a missing path only") << Given::Drop << Names{"no\nwhere"} << missing.chopped(1);
        QTest::newRow("Start") << Given::Start << Names{"music"} << locked + music;
        QTest::newRow("Start on a missing folder")
            << Given::Start << Names{"no\nwhere"} << missing + QStringLiteral("0 files, 0 errors");
        QTest::newRow("drop during a run") << Given::DropDuringRun << Names{"music", "no\nwhere"}
                                           << QStringLiteral("[1/1]\t@/first.flac...OK\n") + locked + missing
                + QStringLiteral("[2/2]\t@/music/a.flac...OK\n2 files, 0 errors");
    }

    void pathsThatCannotBeReadAreToldBeforeTheirFiles()
    {
        QFETCH(Given, given);
        QFETCH(Names, names);
        QFETCH(QString, log);
        TempDir dir;
        WriteFlac(dir.path() / "music" / "a.flac", 0.5, 1);
        WriteFlac(dir.path() / "first.flac", 0.5, 2);
        const PermissionsBindRoot bind;
        const LockedFolder locked(dir / "music/locked");
        if (!locked.Locked())
            QSKIP("this system reads a folder of mode 000");
        Names paths;
        for (const std::string& name : names)
            paths.push_back(dir / name);

        GiveAndCompareLog(given, paths, dir, Q(paths.front()), log);
    }

    // A file given twice, by its name, its folder or a link beside it, is
    // checked once and told once in the log; a file named without .flac is
    // checked when it begins as FLAC, and a FIFO is passed over without a wait.
    void eachFileIsQueuedOnceAndNamedFilesAreJudgedByTheirBytes_data()
    {
        QTest::addColumn<Given>("given");
        QTest::addColumn<Names>("names"); // relative to the test folder
        QTest::addColumn<QString>("log"); // "@" stands for the test folder
        const Names names{"music", "music/a.flac", "noext", "text.mp3", "pipe", "noext"};
        const QString again = QStringLiteral("already queued: '@/music/link.flac'\n"
                                             "already queued: '@/music/a.flac'\n"
                                             "not a FLAC file: '@/text.mp3'\n"
                                             "not a FLAC file: '@/pipe'\n"
                                             "already queued: '@/noext'\n");
        const QString files = QStringLiteral("[1/3]\t@/music/a.flac...OK\n"
                                             "[2/3]\t@/music/b.flac...OK\n"
                                             "[3/3]\t@/noext...OK\n"
                                             "3 files, 0 errors");
        QTest::newRow("command line") << Given::CommandLine << names << again + files;
        QTest::newRow("drop") << Given::Drop << names << again + files;
        // What the run holds already is told too, after what the drop's own
        // scan found twice.
        QTest::newRow("drop during a run") << Given::DropDuringRun << Names{"first.flac", "music", "noext"}
                                           << QStringLiteral("[1/1]\t@/first.flac...OK\n"
                                                             "already queued: '@/music/link.flac'\n"
                                                             "already queued: '@/first.flac'\n"
                                                             "[2/4]\t@/music/a.flac...OK\n"
                                                             "[3/4]\t@/music/b.flac...OK\n"
                                                             "[4/4]\t@/noext...OK\n"
                                                             "4 files, 0 errors");
    }

    void eachFileIsQueuedOnceAndNamedFilesAreJudgedByTheirBytes()
    {
        QFETCH(Given, given);
        QFETCH(Names, names);
        QFETCH(QString, log);
        TempDir dir;
        WriteFlac(dir.path() / "music" / "b.flac", 0.5, 1);
        WriteFlac(dir.path() / "music" / "a.flac", 0.5, 2);
        std::filesystem::create_symlink("a.flac", dir.path() / "music" / "link.flac");
        WriteFlac(dir.path() / "first.flac", 0.5, 3);
        WriteFlac(dir.path() / "noext", 0.5, 4);
        std::ofstream(dir / "text.mp3") << "not audio\n";
        QCOMPARE(mkfifo((dir / "pipe").c_str(), 0644), 0);
        Names paths;
        for (const std::string& name : names)
            paths.push_back(dir / name);

        GiveAndCompareLog(given, paths, dir, std::nullopt, log);
    }

    // A drop or a command line that yields no file starts no run, and the
    // log names each path that held none, after the last run's lines.
    void pathsThatYieldNothingAreNoted_data()
    {
        QTest::addColumn<Given>("given");
        QTest::addColumn<Names>("names"); // relative to the test folder
        QTest::addColumn<QString>("log"); // "@" stands for the test folder
        QTest::newRow("command line") << Given::CommandLine << Names{"empty"}
                                      << QStringLiteral("no FLAC file in '@/empty'");
        QTest::newRow("drop") << Given::Drop << Names{"text.mp3", "empty", "notes.txt"}
                              << QStringLiteral("not a FLAC file: '@/text.mp3'\nno FLAC file in '@/empty'\n"
                                                "not a FLAC file: '@/notes.txt'");
        QTest::newRow("drop after a run") << Given::DropAfterRun << Names{"text.mp3"}
                                          << QStringLiteral("[1/1]\t@/first.flac...OK\n1 files, 0 errors\n"
                                                            "not a FLAC file: '@/text.mp3'");
    }
    void pathsThatYieldNothingAreNoted()
    {
        QFETCH(Given, given);
        QFETCH(Names, names);
        QFETCH(QString, log);
        TempDir dir;
        WriteFlac(dir.path() / "first.flac", 0.2);
        std::filesystem::create_directories(dir.path() / "empty");
        std::ofstream(dir / "text.mp3") << "not audio\n";
        std::ofstream(dir / "notes.txt") << "not audio\n";
        Names paths;
        for (const std::string& name : names)
            paths.push_back(dir / name);
        const int runs = given == Given::DropAfterRun ? 1 : 0;
        HeldDlg dlg(given == Given::CommandLine ? paths
                        : runs == 1             ? Names{dir / "first.flac"}
                                                : Names{},
                    std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        if (runs == 1)
            QVERIFY(ended.wait());
        if (given != Given::CommandLine)
            DropOn(dlg, paths);
        QTRY_VERIFY(!dlg.Scanning());
        QCoreApplication::processEvents();
        QCOMPARE(ended.count(), runs);
        QVERIFY(!dlg.Control().Busy());
        QCOMPARE(LogText(dlg), QString(log).replace(QLatin1Char('@'), Q(dir.path().string())));
    }

private:
    // Hands `paths` to a window the way `given` says (on the command line, by
    // Browse and Start, dropped, or dropped while a run over first.flac is
    // held), waits for the run's end and compares the log, "@" standing for
    // the test's folder.
    static void GiveAndCompareLog(Given given, const Names& paths, const TempDir& dir, std::optional<QString> browsed,
                                  const QString& log)
    {
        HeldDlg dlg(given == Given::CommandLine         ? paths
                        : given == Given::DropDuringRun ? Names{dir / "first.flac"}
                                                        : Names{},
                    std::make_unique<FakeDialogs>(browsed));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        if (given == Given::DropDuringRun)
            dlg.HoldAfterFrame(1);
        dlg.show();
        if (given == Given::Drop)
            DropOn(dlg, paths);
        if (given == Given::Start) {
            QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        }
        if (given == Given::DropDuringRun) {
            QTRY_VERIFY(dlg.IsHeld());
            DropOn(dlg, paths);
            QTRY_VERIFY(!dlg.Scanning());
            dlg.Release();
        }
        // A log without a summary is of paths that started no run.
        if (log.contains(QStringLiteral(" errors"))) {
            QVERIFY(ended.wait());
            QCOMPARE(ended.count(), 1);
        } else {
            QTRY_VERIFY(!dlg.Scanning());
            QCoreApplication::processEvents();
            QCOMPARE(ended.count(), 0);
        }
        QCOMPARE(LogText(dlg), QString(log).replace(QLatin1Char('@'), Q(dir.path().string())));
    }
};

QTEST_MAIN(CheckDlgScanTest)
#include "CheckDlgScanTest.moc"
