// The window's commands and drops, with real runs on a real worker thread.
#include "AppTestSupport.h"

#include "../../tests/TempDir.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QUrl>

#include <climits>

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
    void startWithEmptyFolderBoxDoesNothing()
    {
        CCheckDlg dlg({}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(!dlg.Control().m_bBusy);
        // Browse without a choice leaves the box as it was.
        QTest::mouseClick(Control<QPushButton>(dlg, "1005"), Qt::LeftButton);
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(!dlg.Control().m_bBusy);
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
        QVERIFY(!dlg.Control().m_bBusy); // choosing does not start a run

        QTest::mouseClick(Control<QPushButton>(dlg, "1"), Qt::LeftButton);
        QVERIFY(ended.wait());
        const std::vector<std::string> queue = dlg.Control().m_fileList.Snapshot();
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
        QCOMPARE(StartCaption(dlg), QStringLiteral("Pause"));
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
        HeldDlg dlg({dir / "a.flac", dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());
        dlg.Release();
        QVERIFY(ended.wait());
        // The cancelled file keeps its line without a verdict; the second never started.
        QCOMPARE(LogText(dlg), QStringLiteral("[1/2]\t%1...\n1 files, 0 errors").arg(Q(dir / "a.flac")));
        QCOMPARE(StartCaption(dlg), QStringLiteral("Start"));
        QCOMPARE(CloseCaption(dlg), QStringLiteral("Close"));
        QVERIFY(dlg.isVisible());

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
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
        QVERIFY(LogText(dlg).endsWith(QStringLiteral("...\n1 files, 0 errors")));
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
        const std::vector<std::string> queue = dlg.Control().m_fileList.Snapshot();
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
        HeldDlg dlg({dir / "first.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());

        QVERIFY(Drop(dlg, FileDrop({dir / "late", dir / "not-audio.mp3"})).dropAccepted);
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(ended.count(), 1); // no second run
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/1]\t%1...OK\n[2/2]\t%2...OK\n2 files, 0 errors")
                     .arg(Q(dir / "first.flac"), Q(dir / "late/second.flac")));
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
        QVERIFY(!dlg.Control().m_bBusy);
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
        const std::vector<std::string> queue = dlg.Control().m_fileList.Snapshot();
        QCOMPARE(queue, (std::vector<std::string>{odd, deep + "/x.flac"}));
        // The log shows the byte that is not UTF-8 as an escape.
        QCOMPARE(LogText(dlg),
                 QStringLiteral("[1/2]\t%1/caf\\xE9.flac...OK\n[2/2]\t%2/x.flac...OK\n2 files, 0 errors")
                     .arg(Q(dir.path().string()), Q(deep)));
    }

    void progressScalesRangesBeyondInt()
    {
        TempDir dir;
        WriteFlac(dir.path() / "a.flac", 1.0);
        HeldDlg dlg({dir / "a.flac"}, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.HoldAfterFrame(1);
        dlg.show();
        QTRY_VERIFY(dlg.IsHeld());
        // Reported as the worker would for a file of 6e9 samples; the worker
        // itself waits meanwhile.
        dlg.CCheckDlg::SetProgress(6'000'000'000, true);
        dlg.CCheckDlg::SetProgress(4'500'000'000, false);
        auto* bar = Control<QProgressBar>(dlg, "1007");
        QTRY_VERIFY(bar->maximum() > INT_MAX / 4);
        QCOMPARE(double(bar->value()) / bar->maximum(), 0.75);
        dlg.Release();
        QVERIFY(ended.wait());
        QCOMPARE(bar->value(), 0);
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
        QVERIFY(!dlg.Control().m_bBusy); // the run is over, its worker is not

        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(dlg.isVisible());
        dlg.Release();
        QTRY_VERIFY(!dlg.isVisible());
        QCOMPARE(endedWhenClosed, 1);
    }
};

QTEST_MAIN(CheckDlgRunTest)
#include "CheckDlgRunTest.moc"
