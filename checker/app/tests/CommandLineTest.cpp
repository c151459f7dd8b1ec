// What the window does with the paths it is started with.
#include "AppTestSupport.h"

#include "CommandLine.h"
#include "ModalDialogs.h"
#include "testsupport/TempDir.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fstream>
#include <sstream>

#include <QSignalSpy>

using Names = std::vector<std::string>;
Q_DECLARE_METATYPE(Names)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void helpAndVersionComeBeforeQt()
    {
        const CommandLine help = ParseCommandLine({"vellark", "-style", "fusion", "--help", "x"}, "1.2");
        QVERIFY(help.info && help.info->rfind("Usage: vellark", 0) == 0);
        QCOMPARE(ParseCommandLine({"vellark", "-h"}, "1.2").info.value_or(""), help.info.value());
        QCOMPARE(ParseCommandLine({"vellark", "--version"}, "1.2").info.value_or(""), std::string("vellark 1.2\n"));
        // "--" ends the options: what follows goes to neither Qt nor us.
        const CommandLine paths
            = ParseCommandLine({"vellark", "-style", "fusion", "a", "--", "--help", "-style"}, "1.2");
        QVERIFY(!paths.info);
        QCOMPARE(paths.forQt, (std::vector<std::string>{"vellark", "-style", "fusion", "a"}));
        QCOMPARE(paths.paths, (std::vector<std::string>{"--help", "-style"}));
    }

    void programAnswersHelpWithoutADisplay()
    {
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../vellark");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        for (const char* option : {"--help", "--version"}) {
            process.start(program, {QString::fromLatin1(option)});
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            const QByteArray out = process.readAllStandardOutput();
            QVERIFY2(out.startsWith(option == std::string("--help") ? "Usage: vellark" : "vellark "), out.constData());
        }
    }

    // Without a display, or with one that cannot be opened (a forwarded
    // display whose ssh session is gone), one line says what to use instead,
    // and the status is a usage error's, not Qt's abort.
    void programWithoutADisplayPointsToTheConsoleChecker_data()
    {
        QTest::addColumn<QString>("display");
        QTest::newRow("none") << QString();
        // A display number with no server's socket.
        int free = 99;
        while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)))
            ++free;
        QTest::newRow("stale") << QStringLiteral(":%1").arg(free);
    }
    void programWithoutADisplayPointsToTheConsoleChecker()
    {
        QFETCH(QString, display);
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../vellark");
        QProcess process;
        QProcessEnvironment env; // empty: nothing inherited
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(env);
        process.start(program, {QStringLiteral("/tmp")});
        QVERIFY(process.waitForFinished(-1));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        // A stale display may be named first, in the platform's words.
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.endsWith("vellark: the window needs a display; vellark-cli PATH checks in a terminal\n"),
                 err.constData());
        if (display.isEmpty())
            QCOMPARE(err.count('\n'), 1);
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    void desktopEntryOffersNoFolders()
    {
        std::ifstream entry(VELLARK_RES_DIR "/vellark.desktop");
        std::stringstream text;
        text << entry.rdbuf();
        QVERIFY(text.str().find("MimeType=audio/flac;") != std::string::npos);
        QVERIFY(text.str().find("inode/directory") == std::string::npos);
    }

    void fileDialogLeavesNoSettingsFile()
    {
        KeepNoDialogHistory();
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QFile::remove(config + QStringLiteral("/QtProject.conf"));
        {
            QFileDialog dialog(nullptr, QStringLiteral("t"), QDir::tempPath());
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.show();
            QCoreApplication::processEvents();
            static_cast<QDialog&>(dialog).done(QDialog::Accepted);
        }
        QCoreApplication::processEvents();
        QVERIFY(!QFile::exists(config + QStringLiteral("/QtProject.conf")));
        QVERIFY(QDir(config).entryList({QStringLiteral("QtProject*")}).isEmpty());
    }

    void initTestCase()
    {
        WriteFlac(m_dir.path() / "My Music" / "a.flac", 0.5, 1);
        WriteFlac(m_dir.path() / "My Music" / "sub" / "b.fla", 0.5, 2);
        WriteFlac(m_dir.path() / "single.flac", 0.5, 3);
        // Not FLAC by name nor by its bytes: a file named directly is judged by both.
        fixtures::WriteFile(m_dir.path() / "song.mp3", std::vector<uint8_t>(4096, 'x'));
        WriteFlac(m_dir.path() / "say \"hi\".flac", 0.5, 5);
    }

    void startsWithTheGivenPaths_data()
    {
        // Names are relative to the test folder; "@" stands for the folder itself.
        QTest::addColumn<Names>("arguments");
        QTest::addColumn<Names>("queued");
        // The log's notes, told before the files' lines; without files no
        // run starts and the notes stay alone.
        QTest::addColumn<Names>("notes");
        const std::string missing = "': No such file or directory";
        QTest::newRow("folder with a space")
            << Names{"My Music"} << Names{"My Music/a.flac", "My Music/sub/b.fla"} << Names{};
        QTest::newRow("single flac file") << Names{"single.flac"} << Names{"single.flac"} << Names{};
        QTest::newRow("quotes are part of the name") << Names{"say \"hi\".flac"} << Names{"say \"hi\".flac"} << Names{};
        QTest::newRow("mp3 file") << Names{"song.mp3"} << Names{} << Names{"not a FLAC file: '@/song.mp3'"};
        QTest::newRow("missing path") << Names{"nowhere"} << Names{} << Names{"cannot access '@/nowhere" + missing};
        QTest::newRow("missing flac file")
            << Names{"nowhere.flac"} << Names{} << Names{"cannot access '@/nowhere.flac" + missing};
        QTest::newRow("blank after the name")
            << Names{"single.flac "} << Names{} << Names{"cannot access '@/single.flac " + missing};
        QTest::newRow("several, in order")
            << Names{"single.flac", "song.mp3", "My Music", "nowhere.flac"}
            << Names{"single.flac", "My Music/a.flac", "My Music/sub/b.fla"}
            << Names{"not a FLAC file: '@/song.mp3'", "cannot access '@/nowhere.flac" + missing};
    }

    void startsWithTheGivenPaths()
    {
        QFETCH(Names, arguments);
        QFETCH(Names, queued);
        QFETCH(Names, notes);
        QString noted;
        for (const std::string& note : notes)
            noted
                += QString::fromStdString(note).replace(QLatin1Char('@'), QString::fromStdString(m_dir.path().string()))
                + QLatin1Char('\n');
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
        if (expected.empty()) {
            QTRY_VERIFY(!dlg.Scanning());
            QCoreApplication::processEvents();
            QVERIFY(!dlg.Control().Busy());
            QCOMPARE(ended.count(), 0);
            QVERIFY(dlg.Control().Queue().Empty());
            QCOMPARE(LogText(dlg), noted.chopped(1));
            return;
        }
        QVERIFY(ended.wait());
        // Enter goes to Pause, not to the Cancel that had the focus during the scan.
        QCOMPARE(dlg.focusWidget(), Control<QPushButton>(dlg, "1"));
        // Folder contents come in the order the system lists them.
        Names actual = dlg.Control().Queue().Snapshot();
        QCOMPARE(actual.size(), expected.size());
        QVERIFY(std::is_permutation(actual.begin(), actual.end(), expected.begin()));
        QCOMPARE(LogText(dlg), noted + PassedLog(actual));
    }

private:
    TempDir m_dir;
};

int main(int argc, char** argv)
{
    // The dialog test looks at the settings folder: a folder of its own.
    const TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
    QApplication app(argc, argv);
    CommandLineTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "CommandLineTest.moc"
