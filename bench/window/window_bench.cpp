// Times runs in the Vellark window, offscreen:
//   vellark-window-bench PATH...                 one run over the paths, dropped on the open window
//   vellark-window-bench --steady FOLDER COUNT   COUNT copies of a very short file, then a run
//                                                over them, timed per thousand files
#include "CCheckDlg.h"
#include "NoDialogs.h"
#include "fixtures/FlacFixtures.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void WriteTinyFiles(const std::filesystem::path& folder, unsigned count)
{
    std::filesystem::create_directories(folder);
    fixtures::AudioShape shape;
    shape.seconds = 0.05;
    shape.blockSize = 1152;
    const std::vector<uint8_t> bytes = fixtures::Encode(shape).bytes;
    for (unsigned i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "t%05u.flac", i);
        const std::filesystem::path path = folder / name;
        if (!std::filesystem::exists(path))
            fixtures::WriteFile(path, bytes);
    }
}

// Opens the window, lets it settle, then drops `paths` on it as a file
// manager would and returns the seconds from the drop until everything the
// worker reported is on screen. `lineTimes` gets the time at which the log
// reached each line.
double TimeRun(const std::vector<std::string>& paths, std::vector<double>* lineTimes)
{
    CCheckDlg dlg({}, std::make_unique<NoDialogs>());
    dlg.show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();

    auto* log = dlg.findChild<QPlainTextEdit*>(QStringLiteral("1006"));
    QElapsedTimer clock;
    if (lineTimes) {
        QObject::connect(log->document(), &QTextDocument::blockCountChanged, &dlg, [&](int lines) {
            const double now = clock.nsecsElapsed() / 1e9;
            while (static_cast<int>(lineTimes->size()) < lines)
                lineTimes->push_back(now);
        });
    }
    QEventLoop loop;
    QObject::connect(&dlg, &CCheckDlg::workerEnded, &loop, &QEventLoop::quit);

    QMimeData mime;
    QList<QUrl> urls;
    for (const std::string& path : paths)
        urls.append(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
    mime.setUrls(urls);
    const QPoint centre(dlg.width() / 2, dlg.height() / 2);
    clock.start();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dlg, &enter);
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dlg, &drop);
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;

    const QString text = log->toPlainText();
    const QString summary = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1);
    std::fprintf(stderr, "window log: %d lines, last: %s\n", log->document()->blockCount(), qPrintable(summary));
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--steady") == 0) {
        const std::filesystem::path folder = argv[2];
        const unsigned count = static_cast<unsigned>(std::atoi(argv[3]));
        WriteTinyFiles(folder, count);
        std::vector<double> lineTimes;
        const double seconds = TimeRun({folder.string()}, &lineTimes);
        // Line i (from 1) shows once file i is under way; the last line is the summary.
        const size_t files = lineTimes.empty() ? 0 : lineTimes.size() - 1;
        if (files < 2000) {
            std::fprintf(stderr, "too few files for a steadiness figure\n");
            return 1;
        }
        const double first = lineTimes[999] - lineTimes[0];
        const double last = lineTimes[files - 1] - lineTimes[files - 1001];
        std::printf("window_steady_files %zu\nwindow_steady_seconds %.3f\n", files, seconds);
        std::printf("window_first_1000_ms %.1f\nwindow_last_1000_ms %.1f\nwindow_last_to_first %.2f\n", first * 1e3,
                    last * 1e3, last / first);
        return 0;
    }
    if (argc < 2) {
        std::fputs("usage: vellark-window-bench PATH...\n"
                   "       vellark-window-bench --steady FOLDER COUNT\n",
                   stderr);
        return 2;
    }
    const double seconds = TimeRun(std::vector<std::string>(argv + 1, argv + argc), nullptr);
    std::printf("window_run_seconds %.3f\n", seconds);
    return 0;
}
