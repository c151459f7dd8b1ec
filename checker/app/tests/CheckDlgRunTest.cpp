// The window's commands and drops, with real runs on a real worker thread.
#include "AppTestSupport.h"

#include "testsupport/TempDir.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <QUrl>

#include <tuple>

#include <sys/stat.h>

namespace {

QString Q(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

struct DropResult {
    bool enterAccepted;
    bool dropAccepted;
};

DropResult Drop(QWidget& target, QMimeData* mime)
{
    const QPoint where(target.width() / 2, target.height() / 2);
    QDragEnterEvent enter(where, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    QDropEvent drop(QPointF(where), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    if (enter.isAccepted())
        QCoreApplication::sendEvent(&target, &drop);
    else
        drop.ignore();
    return {enter.isAccepted(), enter.isAccepted() && drop.isAccepted()};
}

QMimeData* FileDrop(const std::vector<std::string>& paths)
{
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const std::string& path : paths)
        urls.append(QUrl::fromLocalFile(Q(path)));
    mime->setUrls(urls);
    return mime;
}

} // namespace

class CheckDlgRunTest : public QObject {
    Q_OBJECT

private slots:
    // A roomy double-click interval, so that a busy machine cannot stretch a
    // quick second click past it.
    void initTestCase() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(1500); }

    void startWithEmptyFolderBoxDoesNothing()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(!dlg.Control().Busy());
        // Browse without a choice leaves the box as it was.
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(!dlg.Control().Busy());
        QCoreApplication::processEvents();
        QCOMPARE(ended.count(), 0);
        QVERIFY(Control<QLineEdit>(dlg, "1004")->text().isEmpty());
        QVERIFY(LogText(dlg).isEmpty());
        QVERIFY(dlg.isVisible());
    }

    void browseThenStartRunsTheFolder()
    {
        TempDir dir;
        WriteFlac(dir.path() / "music" / "a.flac", 1.0, 1);
        WriteFlac(dir.path() / "music" / "deeper" / "b.FLA", 0.5, 2);
        WriteFlac(dir.path() / "music" / ".hidden" / "c.flac", 0.5, 3);
        const QString folder = Q(dir / "music");
        QString title;
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(folder, &title));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();

        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("Choose a folder to scan for flac files:"));
        auto* box = Control<QLineEdit>(dlg, "1004");
        QCOMPARE(box->text(), folder);
        QCOMPARE(box->cursorPosition(), folder.size());
        QVERIFY(!dlg.Control().Busy()); // choosing does not start a run

        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QVERIFY(ended.wait());
        const std::vector<std::string> queue = dlg.Control().Queue().Snapshot();
        QCOMPARE(queue.size(), size_t{2});
        QCOMPARE(LogText(dlg), PassedLog(queue));
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
        QCOMPARE(Control<QProgressBar>(dlg, "1007")->value(), 0);
        QScrollBar* bar = Control<QPlainTextEdit>(dlg, "1006")->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());

        // A second Start scans again and the log starts afresh.
        QTest::keyClick(Control<QPushButton>(dlg, "1"), Qt::Key_Space);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), PassedLog(queue));
    }

    void startOnFolderWithoutFlacFilesReportsNothingFound()
    {
        TempDir dir;
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(Q(dir.path().string())));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), QStringLiteral("0 files, 0 errors"));
    }

    // Each button has its own mnemonic, in the tab order's captions: B, S, l.
    void captionsCarryTheirMnemonics()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QCOMPARE(Control<QPushButton>(dlg, "1005")->text(), QStringLiteral("&Browse"));
        QCOMPARE(Control<QPushButton>(dlg, "1")->text(), QStringLiteral("&Start"));
        QCOMPARE(Control<QPushButton>(dlg, "2")->text(), QStringLiteral("C&lose"));
    }

    void enterPausesAndContinues()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 1.0);
        HeldDlg dlg({}, std::make_unique<FakeDialogs>(Q(dir.path().string())));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QTRY_VERIFY(dlg.IsHeld());
        // Enter goes to the focused Start button.

        QTest::keyClick(&dlg, Qt::Key_Return);
        QCOMPARE(StartCaption(dlg), QStringLiteral("Continue"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Cancel"));
        // Each face has its own key: Alt+N continues, Alt+L cancels.
        QCOMPARE(Control<QPushButton>(dlg, "1")->text(), QStringLiteral("Co&ntinue"));
        QCOMPARE(Control<QPushButton>(dlg, "2")->text(), QStringLiteral("Cance&l"));
        dlg.Release();
        // The worker now waits at the gate: the window keeps working, and no
        // further frame is decoded.
        QTest::qWait(100);
        QCOMPARE(dlg.Frames(), size_t{1});
        QCOMPARE(ended.count(), 0);
        QCOMPARE(StartCaption(dlg), QStringLiteral("Continue"));

        // Held again at the next frame, so the run is still busy when the
        // caption is read.
        dlg.HoldAfterFrame(2);
        QTest::keyClick(&dlg, Qt::Key_Return);
        QCOMPARE(Control<QPushButton>(dlg, "1")->text(), QStringLiteral("&Pause"));
        QTRY_VERIFY(dlg.IsHeld());
        QCOMPARE(dlg.Frames(), size_t{2});
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), PassedLog({dir / "a.flac"}));
    }

    void escapeCancelsTheRunAndASecondEscapeCloses()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 1.0);
        WriteFlac(dir.path() / "b.flac", 1.0);
        HeldDlg dlg({dir / "a.flac", dir / "b.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());
        dlg.Release();
        QVERIFY(ended.wait());
        // The cancelled file keeps its line without a verdict; the second never started.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/2]\t%1...\n1 files, 0 errors\ncancelled: 1 of 2 files not checked")
                     .arg(Q(dir / "a.flac")));
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
        QVERIFY(dlg.isVisible());

        // A deliberate close, after the double-click interval.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }

    void doubleClickOnCancelKeepsTheLog_data()
    {
        QTest::addColumn<int>("apartMs");
        QTest::addColumn<bool>("closeButton");
        QTest::newRow("Cancel, 60 ms") << 60 << false;
        QTest::newRow("Cancel, 250 ms") << 250 << false;
        QTest::newRow("close button twice, 120 ms") << 120 << true;
    }

    void doubleClickOnCancelKeepsTheLog()
    {
        QFETCH(int, apartMs);
        QFETCH(bool, closeButton);
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 1.0);
        WriteFlac(dir.path() / "b.flac", 1.0);
        HeldDlg dlg({dir / "a.flac", dir / "b.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        const auto press = [&] {
            if (closeButton)
                dlg.close();
            else
                QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton);
        };

        press(); // cancels
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
        QTest::qWait(apartMs);
        press(); // the second half of the double click: ignored
        QVERIFY(dlg.isVisible());
        QVERIFY(LogText(dlg).endsWith(QStringLiteral("1 files, 0 errors\ncancelled: 1 of 2 files not checked")));

        // Once the interval is over, Close closes at once, without a question.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        press();
        QVERIFY(!dlg.isVisible());
    }

    void closeRightAfterTheRunEndsIsIgnored()
    {
        // The caption turned back to Close just before the click landed: the
        // click was meant for Cancel.
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.2);
        CCheckDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(ended.wait());
        QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton);
        QVERIFY(dlg.isVisible());
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton);
        QVERIFY(!dlg.isVisible());
    }

    void titleShowsTheRunsProgressAndACancel()
    {
        TempDir dir;
        for (const char* name : {"a.flac", "b.flac", "c.flac", "d.flac"})
            WriteFlac(dir.path() / name, 0.5);
        HeldDlg dlg({dir / "a.flac", dir / "b.flac", dir / "c.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAt(2, 1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QTRY_COMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 1 of 3 (33%)"));

        // A drop joins the run while its file is in hand: the count grows
        // before the next file is reached.
        QVERIFY(Drop(dlg, FileDrop({dir / "d.flac"})).dropAccepted);
        QTRY_COMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 1 of 4 (25%)"));
        // A pause shows in the title, and goes with Continue.
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 paused, 1 of 4 (25%)"));
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 1 of 4 (25%)"));

        QTest::keyClick(&dlg, Qt::Key_Escape); // Cancel
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 cancelled, 2 of 4 not checked"));
        // The log as the console checker writes it, summary last, and then
        // how much of the queue the cancel left.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/3]\t%1...OK\n[2/3]\t%2...\n2 files, 0 errors\ncancelled: 2 of 4 files not checked")
                     .arg(Q(dir / "a.flac"), Q(dir / "b.flac")));

        // Until the next run, which ends complete: the title is plain again.
        QVERIFY(Drop(dlg, FileDrop({dir / "c.flac"})).dropAccepted);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), PassedLog({dir / "c.flac"}));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark"));
    }

    // Cancels at other points of a run on two workers, with files in hand,
    // finished and never started: in every log the files of the summary and
    // the files not checked make the queue, and the title says the same.
    void aCancelledRunsCountsAddUp()
    {
        TempDir dir;
        std::vector<std::string> paths;
        for (int i = 0; i < 8; ++i) {
            paths.push_back(dir / ("f" + std::to_string(i) + ".flac"));
            WriteFlac(paths.back(), 0.3);
        }
        const QRegularExpression end(
            QStringLiteral("\n(\\d+) files, \\d+ errors\ncancelled: (\\d+) of (\\d+) files not checked$"));
        for (size_t at : {1, 2, 3, 5, 6}) {
            HeldDlg dlg(paths, std::make_unique<FakeDialogs>(std::nullopt), 2);
            QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
            dlg.HoldAt(at, 2);
            dlg.show();
            QTRY_VERIFY(dlg.IsHeld());
            QTest::keyClick(&dlg, Qt::Key_Escape);
            dlg.Release();
            QVERIFY(ended.wait());
            const QString log = LogText(dlg);
            const QRegularExpressionMatch match = end.match(log);
            QVERIFY2(match.hasMatch(), qPrintable(log));
            const int files = match.captured(1).toInt();
            const int unchecked = match.captured(2).toInt();
            QCOMPARE(match.captured(3).toInt(), 8);
            QCOMPARE(files + unchecked, 8);
            QCOMPARE(log.count(QStringLiteral("]\t")), files); // a line for each file started
            QVERIFY(files >= static_cast<int>(at));
            QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellark \u2013 cancelled, %1 of 8 not checked").arg(unchecked));
        }
    }

    void taskBarAndNotificationGoThroughTheSeam()
    {
        struct Calls {
            std::vector<std::tuple<bool, double, size_t>> launcher;
            QStringList notes;
            std::function<void()> onDefault;
        };
        struct FakeDesktop final : IDesktopSignals {
            explicit FakeDesktop(Calls& calls)
                : m_calls(calls)
            {
            }
            void LauncherProgress(bool running, double progress, size_t failures) override
            {
                m_calls.launcher.emplace_back(running, progress, failures);
            }
            void Notify(const QString& summary, const QString& body, std::function<void()> onDefault) override
            {
                m_calls.notes << summary + QLatin1Char('|') + body;
                m_calls.onDefault = std::move(onDefault);
            }
            void OpenContainingFolder(const std::string&) override { }
            Calls& m_calls;
        };
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.3);
        WriteFlac(dir.path() / "b.flac", 0.3);
        fixtures::WriteFile(dir.path() / "c.flac", std::vector<uint8_t>(64, 0x55)); // fails
        Calls calls;
        HeldDlg dlg({dir / "a.flac", dir / "b.flac", dir / "c.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.SetDesktopSignals(std::make_unique<FakeDesktop>(calls), 0);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAt(2, 1);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTRY_VERIFY(dlg.IsHeld());
        QTRY_VERIFY(!calls.launcher.empty() && std::get<1>(calls.launcher.back()) > 0.3);
        QCOMPARE(calls.launcher.back(), std::make_tuple(true, 0.333, size_t(0)));
        // The launcher entry has no pause: a paused run's bar leaves it.
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QCOMPARE(calls.launcher.back(), std::make_tuple(false, 0.333, size_t(0)));
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QCOMPARE(calls.launcher.back(), std::make_tuple(true, 0.333, size_t(0)));
        // Another window is active when the run ends: it is notified.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_VERIFY(!dlg.isActiveWindow());
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(calls.launcher.back(), std::make_tuple(false, 0.0, size_t(1)));
        QCOMPARE(calls.notes, QStringList{QStringLiteral("Vellark: run complete|3 files, 1 errors")});
        // Its default action brings the window back.
        dlg.showMinimized();
        QTRY_VERIFY(dlg.isMinimized());
        QVERIFY(calls.onDefault);
        calls.onDefault();
        QTRY_VERIFY(!dlg.isMinimized());

        // The messages that go on the bus.
        const QDBusMessage update = LauncherEntryMessage(true, 0.25, 2);
        QCOMPARE(update.type(), QDBusMessage::SignalMessage);
        QCOMPARE(update.interface(), QStringLiteral("com.canonical.Unity.LauncherEntry"));
        QCOMPARE(update.member(), QStringLiteral("Update"));
        QCOMPARE(update.arguments().at(0).toString(), QStringLiteral("application://vellark.desktop"));
        const QVariantMap props = update.arguments().at(1).toMap();
        QCOMPARE(props.value(QStringLiteral("progress")).toDouble(), 0.25);
        QCOMPARE(props.value(QStringLiteral("progress-visible")).toBool(), true);
        QCOMPARE(props.value(QStringLiteral("count")).toLongLong(), 2);
        QCOMPARE(props.value(QStringLiteral("count-visible")).toBool(), true);
        const QDBusMessage note = NotificationMessage(QStringLiteral("S"), QStringLiteral("B"));
        QCOMPARE(note.service(), QStringLiteral("org.freedesktop.Notifications"));
        QCOMPARE(note.member(), QStringLiteral("Notify"));
        QCOMPARE(note.arguments().size(), 8);
        QCOMPARE(note.arguments().at(3).toString(), QStringLiteral("S"));
        QCOMPARE(note.arguments().at(4).toString(), QStringLiteral("B"));
        QCOMPARE(note.arguments().at(5).toStringList().value(0), QStringLiteral("default"));
    }

    void cancelWakesAPausedRun()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 1.0);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton); // Pause
        dlg.Release();
        QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton); // Cancel
        QVERIFY(ended.wait());
        QVERIFY(LogText(dlg).endsWith(QStringLiteral("...\n1 files, 0 errors\ncancelled: 0 of 1 files not checked")));
        QVERIFY(dlg.isVisible());
    }

    void dropOfTwoFoldersStartsOneRunOverBoth()
    {
        TempDir dir;
        WriteFlac(dir.path() / "one" / "a.flac", 0.5, 1);
        WriteFlac(dir.path() / "two" / "b.flac", 0.5, 2);
        WriteFlac(dir.path() / "two" / "c.flac", 0.5, 3);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();

        const DropResult result = Drop(dlg, FileDrop({dir / "two", dir / "one"}));
        QVERIFY(result.enterAccepted);
        QVERIFY(result.dropAccepted);
        QVERIFY(ended.wait());
        const std::vector<std::string> queue = dlg.Control().Queue().Snapshot();
        QCOMPARE(queue.size(), size_t{3});
        QCOMPARE(queue.back(), dir / "one/a.flac"); // drop order, not name order
        QCOMPARE(LogText(dlg), PassedLog(queue));
        QVERIFY(Control<QLineEdit>(dlg, "1004")->text().isEmpty());

        // A second drop on the idle window replaces the queue.
        QVERIFY(Drop(dlg, FileDrop({dir / "one/a.flac"})).dropAccepted);
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg), PassedLog({dir / "one/a.flac"}));
    }

    void dropDuringARunJoinsTheQueue()
    {
        TempDir dir;
        WriteFlac(dir.path() / "first.flac", 1.0, 1);
        WriteFlac(dir.path() / "late" / "second.flac", 0.5, 2);
        fixtures::WriteFile(dir.path() / "not-audio.mp3", std::vector<uint8_t>(4096, 'x'));
        HeldDlg dlg({dir / "first.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());

        QVERIFY(Drop(dlg, FileDrop({dir / "late", dir / "not-audio.mp3"})).dropAccepted);
        QTRY_VERIFY(!dlg.Scanning()); // the drop has been scanned
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(ended.count(), 1); // no second run
        // The file that is not FLAC is named where the drop's files begin.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/1]\t%1...OK\nnot a FLAC file: '%3'\n[2/2]\t%2...OK\n2 files, 0 errors")
                     .arg(Q(dir / "first.flac"), Q(dir / "late/second.flac"), Q(dir / "not-audio.mp3")));
    }

    void dropRefusesAnythingButLocalFiles_data()
    {
        QTest::addColumn<QMimeData*>("mime");
        auto* text = new QMimeData;
        text->setText(QStringLiteral("/tmp"));
        auto* web = new QMimeData;
        web->setUrls({QUrl(QStringLiteral("https://example.org/a.flac"))});
        auto* mixed = new QMimeData;
        mixed->setUrls(
            {QUrl::fromLocalFile(QStringLiteral("/tmp")), QUrl(QStringLiteral("https://example.org/a.flac"))});
        QTest::newRow("text") << text;
        QTest::newRow("web address") << web;
        QTest::newRow("local and web") << mixed;
    }

    void dropRefusesAnythingButLocalFiles()
    {
        QFETCH(QMimeData*, mime);
        std::unique_ptr<QMimeData> owner(mime);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        dlg.show();
        const DropResult result = Drop(dlg, mime);
        QVERIFY(!result.enterAccepted);
        QVERIFY(!dlg.Control().Busy());
    }

    void droppedNamesKeepTheirBytes()
    {
        // A name that is not valid UTF-8 and a path longer than any fixed buffer.
        TempDir dir;
        const std::string odd = dir / "caf\xe9.flac";
        std::string deep = dir.path().string();
        while (deep.size() < 700)
            deep += "/a-rather-long-folder-name";
        WriteFlac(odd, 0.5);
        WriteFlac(std::filesystem::path(deep) / "x.flac", 0.5);
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();

        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("text/uri-list"),
                      QByteArray("file://") + QByteArray::fromStdString(odd).toPercentEncoding("/") + "\r\n"
                          + QUrl::fromLocalFile(Q(deep)).toEncoded() + "\r\n");
        std::unique_ptr<QMimeData> owner(mime);
        QVERIFY(Drop(dlg, mime).dropAccepted);
        QVERIFY(ended.wait());
        const std::vector<std::string> queue = dlg.Control().Queue().Snapshot();
        QCOMPARE(queue, (std::vector<std::string>{odd, deep + "/x.flac"}));
        // The log shows the byte that is not UTF-8 as an escape.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/2]\t%1/caf\\xE9.flac...OK\n[2/2]\t%2/x.flac...OK\n2 files, 0 errors")
                     .arg(Q(dir.path().string()), Q(deep)));
    }

    // --- Several workers ------------------------------------------------

    void severalWorkersWriteTheLogOfOne()
    {
        TempDir dir;
        const fixtures::FlacImage good = fixtures::Encode({.seconds = 1.0});
        const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
            fixtures::WriteFile(dir / name, bytes);
            return dir / name;
        };
        const std::vector<std::string> paths = {
            write("a.flac", good.bytes),
            write("b.flac", fixtures::FlipFrameCrc(good, good.FrameAt(0.5))),
            dir / "c.flac", // a FIFO: queued by its name, never opened
            write("d.flac", fixtures::FlipStoredMd5(good)),
            write("e.flac", fixtures::StreamInfoAsPadding(good)),
        };
        QCOMPARE(mkfifo(paths[2].c_str(), 0600), 0);
        HeldDlg dlg(paths, std::make_unique<FakeDialogs>(std::nullopt), 4);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(ended.wait());
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/5]\t%1...OK\n"
                                "[2/5]\t%2...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n"
                                "[3/5]\t%3...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE (not a regular file)\n"
                                "[4/5]\t%4...ERROR_MD5_CHECK\n"
                                "[5/5]\t%5...ERROR_STREAMINFO_MISSING\n"
                                "5 files, 4 errors [2,3,4,5]")
                     .arg(Q(paths[0]), Q(paths[1]), Q(paths[2]), Q(paths[3]), Q(paths[4])));
        QCOMPARE(Control<QProgressBar>(dlg, "1007")->value(), 0);
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
    }

    void dropsJoinARunOnSeveralWorkers()
    {
        TempDir dir;
        for (const char* name : {"a.flac", "b.flac", "late/c.flac", "late/d.flac"})
            WriteFlac(dir.path() / name, 0.5);
        HeldDlg dlg({dir / "a.flac", dir / "b.flac"}, std::make_unique<FakeDialogs>(std::nullopt), 3);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAt(1, 1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QVERIFY(Drop(dlg, FileDrop({dir / "late/c.flac", dir / "late/d.flac"})).dropAccepted);
        QTRY_VERIFY(!dlg.Scanning()); // the drop has been scanned
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(ended.count(), 1);
        // a's line was written before the drop; the others count the grown
        // queue, as one worker coming to them after a would.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/2]\t%1...OK\n[2/4]\t%2...OK\n[3/4]\t%3...OK\n[4/4]\t%4...OK\n"
                                "4 files, 0 errors")
                     .arg(Q(dir / "a.flac"), Q(dir / "b.flac"), Q(dir / "late/c.flac"), Q(dir / "late/d.flac")));
    }

    void pauseAndCancelHoldEveryFileInHand()
    {
        TempDir dir;
        std::vector<std::string> paths;
        for (const char* name : {"a.flac", "b.flac", "c.flac", "d.flac"}) {
            paths.push_back(dir / name);
            WriteFlac(paths.back(), 1.0);
        }
        HeldDlg dlg(paths, std::make_unique<FakeDialogs>(std::nullopt), 3);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAt(1, 2);
        dlg.HoldAt(2, 1);
        dlg.HoldAt(3, 3);
        dlg.show();
        QTRY_COMPARE(dlg.Held(), size_t{3});
        // The bar follows the file the log waits for: a, two frames in.
        auto* bar = Control<QProgressBar>(dlg, "1007");
        QTRY_COMPARE(bar->value(), 2 * 4096);
        QCOMPARE(bar->maximum(), 44100);

        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton); // Pause
        QCOMPARE(StartCaption(dlg), QStringLiteral("Continue"));
        dlg.Release();
        QTest::qWait(100);
        QCOMPARE(dlg.Frames(), size_t{6}); // each stopped at the gate after its frame
        QCOMPARE(ended.count(), 0);

        QTest::mouseClick(Control<QPushButton>(dlg, "2"), Qt::LeftButton); // Cancel
        QVERIFY(ended.wait());
        // Every file started keeps its line without a verdict; d never started.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/4]\t%1...\n[2/4]\t%2...\n[3/4]\t%3...\n3 files, 0 errors\n"
                                "cancelled: 1 of 4 files not checked")
                     .arg(Q(paths[0]), Q(paths[1]), Q(paths[2])));
        QCOMPARE(dlg.Frames(), size_t{6});
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
    }

    // A drop up to the moment the last worker finds the queue drained joins
    // the run; a drop after the run is over starts the next one; none is lost.
    void dropWhileTheLastWorkerFindsTheQueueDrainedIsTested_data()
    {
        QTest::addColumn<unsigned>("workers");
        QTest::newRow("one worker") << 1u;
        QTest::newRow("two workers") << 2u;
    }

    void dropWhileTheLastWorkerFindsTheQueueDrainedIsTested()
    {
        QFETCH(unsigned, workers);
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.5, 1);
        WriteFlac(dir.path() / "b.flac", 0.5, 2);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt), workers);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldWhenDrained(workers); // with two, the first drain is the idle worker's at the start
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QVERIFY(Drop(dlg, FileDrop({dir / "b.flac"})).dropAccepted);
        QTRY_VERIFY(!dlg.Scanning()); // the drop has been scanned
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(ended.count(), 1);
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/1]\t%1...OK\n[2/2]\t%2...OK\n2 files, 0 errors")
                     .arg(Q(dir / "a.flac"), Q(dir / "b.flac")));
    }

    // Held once the run is over but before its summary: a drop then waits
    // for the run's thread to end and starts the next run, unless Cancel
    // comes first.
    void dropAfterTheRunIsOverStartsTheNextRun_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("next run") << false;
        QTest::newRow("Cancel before it starts") << true;
    }

    void dropAfterTheRunIsOverStartsTheNextRun()
    {
        QFETCH(bool, cancel);
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.5, 1);
        WriteFlac(dir.path() / "b.flac", 0.5, 2);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt), 2);
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldWhenRunOver();
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QVERIFY(dlg.Control().Busy()); // the summary is still to come
        QVERIFY(Drop(dlg, FileDrop({dir / "b.flac"})).dropAccepted);
        QTRY_VERIFY(!dlg.Scanning()); // the drop has been scanned
        QTRY_COMPARE(StartCaption(dlg), QStringLiteral("Pause"));
        if (cancel)
            QTest::keyClick(&dlg, Qt::Key_Escape);
        dlg.Release();
        QVERIFY(ended.wait());
        if (cancel) {
            QVERIFY(!dlg.Control().Busy()); // no second run started
            QCOMPARE(LogText(dlg), PassedLog({dir / "a.flac"}));
            QVERIFY(dlg.isVisible());
        } else {
            QTRY_COMPARE(ended.count(), 2);
            QCOMPARE(LogText(dlg), PassedLog({dir / "b.flac"}));
            QCOMPARE(dlg.Control().Queue().Snapshot(), std::vector<std::string>{dir / "b.flac"});
        }
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
    }

    void closeInTheWorkersLastMomentsWaitsForIt()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 0.5);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        int endedWhenClosed = -1;
        connect(&dlg, &QDialog::finished, &dlg, [&] { endedWhenClosed = ended.count(); });
        dlg.HoldInLastReport();
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        QVERIFY(!dlg.Control().Busy()); // the run is over, its worker is not

        // Past the double-click interval after the caption turned to Close.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());
        dlg.Release();
        QTRY_VERIFY(!dlg.isVisible());
        QCOMPARE(endedWhenClosed, 1);
    }
};

QTEST_MAIN(CheckDlgRunTest)
#include "CheckDlgRunTest.moc"
