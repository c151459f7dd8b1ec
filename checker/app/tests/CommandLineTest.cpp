// What the window does with the paths it is started with.
#include "AppTestSupport.h"

#include "testsupport/TempDir.h"

#include <QSignalSpy>

using Names = std::vector<std::string>;
Q_DECLARE_METATYPE(Names)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        WriteFlac(m_dir.path() / "My Music" / "a.flac", 0.5, 1);
        WriteFlac(m_dir.path() / "My Music" / "sub" / "b.fla", 0.5, 2);
        WriteFlac(m_dir.path() / "single.flac", 0.5, 3);
        WriteFlac(m_dir.path() / "song.mp3", 0.5, 4);
        WriteFlac(m_dir.path() / "say \"hi\".flac", 0.5, 5);
    }

    void startsWithTheGivenPaths_data()
    {
        // Names are relative to the test folder; "@" stands for the folder itself.
        QTest::addColumn<Names>("arguments");
        QTest::addColumn<Names>("queued");
        QTest::addColumn<Names>("missing"); // told before the files' lines
        QTest::newRow("folder with a space")
            << Names{"My Music"} << Names{"My Music/a.flac", "My Music/sub/b.fla"} << Names{};
        QTest::newRow("single flac file") << Names{"single.flac"} << Names{"single.flac"} << Names{};
        QTest::newRow("quotes are part of the name") << Names{"say \"hi\".flac"} << Names{"say \"hi\".flac"} << Names{};
        QTest::newRow("mp3 file") << Names{"song.mp3"} << Names{} << Names{};
        QTest::newRow("missing path") << Names{"nowhere"} << Names{} << Names{"nowhere"};
        QTest::newRow("missing flac file") << Names{"nowhere.flac"} << Names{} << Names{"nowhere.flac"};
        QTest::newRow("blank after the name") << Names{"single.flac "} << Names{} << Names{"single.flac "};
        QTest::newRow("several, in order")
            << Names{"single.flac", "song.mp3", "My Music", "nowhere.flac"}
            << Names{"single.flac", "My Music/a.flac", "My Music/sub/b.fla"} << Names{"nowhere.flac"};
    }

    void startsWithTheGivenPaths()
    {
        QFETCH(Names, arguments);
        QFETCH(Names, queued);
        QFETCH(Names, missing);
        Names paths;
        for (const std::string& name : arguments)
            paths.push_back(m_dir / name);
        Names expected;
        for (const std::string& name : queued)
            expected.push_back(m_dir / name);

        CCheckDlg dlg(paths, std::make_unique<FakeDialogs>(std::nullopt));
        QSignalSpy ended(&dlg, &CCheckDlg::workerEnded);
        dlg.show();
        QVERIFY(Control<QLineEdit>(dlg, "1004")->text().isEmpty());
        if (expected.empty() && missing.empty()) {
            QTRY_VERIFY(!dlg.Scanning());
            QCoreApplication::processEvents();
            QVERIFY(!dlg.Control().Busy());
            QCOMPARE(ended.count(), 0);
            QVERIFY(dlg.Control().Queue().Empty());
            QVERIFY(LogText(dlg).isEmpty());
            return;
        }
        QVERIFY(ended.wait());
        // Enter goes to Pause, not to the Cancel that had the focus during the scan.
        QCOMPARE(dlg.focusWidget(), Control<QPushButton>(dlg, "1"));
        // Folder contents come in the order the system lists them.
        Names actual = dlg.Control().Queue().Snapshot();
        QCOMPARE(actual.size(), expected.size());
        QVERIFY(std::is_permutation(actual.begin(), actual.end(), expected.begin()));
        QString notices;
        for (const std::string& name : missing)
            notices += QStringLiteral("cannot access '%1': No such file or directory\n")
                           .arg(QString::fromStdString(m_dir / name));
        QCOMPARE(LogText(dlg), notices + PassedLog(actual));
    }

private:
    TempDir m_dir;
};

QTEST_MAIN(CommandLineTest)
#include "CommandLineTest.moc"
