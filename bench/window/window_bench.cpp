// Times runs in the Vellark window, offscreen:
//   vellark-window-bench PATH...                 one run over the paths, dropped on the open window
//   vellark-window-bench --steady FOLDER COUNT   COUNT copies of a very short file, then a run
//                                                over them, timed per thousand files
//   vellark-window-bench --long-log [LINES]      a log of LINES (240,000) lines, every 50th failed:
//                                                Show Only Failed Files on, off, and closing the window
#include "CCheckDlg.h"
#include "LogBox.h"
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

// The seconds `step` takes, with the events it posted handled and the window
// painted, as a user would wait for them.
template <typename Step> double TimeStep(QWidget* window, Step step)
{
    QElapsedTimer clock;
    clock.start();
    step();
    if (window) {
        window->repaint();
        QCoreApplication::processEvents();
    }
    return clock.nsecsElapsed() / 1e9;
}

// The window with a finished run's log of `lines` lines, every 50th failed,
// as the run writes them: the filter turned on and off, then the window
// closed and destroyed.
int TimeLongLog(int lines)
{
    auto* dlg = new CCheckDlg({}, std::make_unique<NoDialogs>());
    dlg->show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    auto* log = dlg->findChild<LogBox*>(QStringLiteral("1006"));
    if (!log) {
        std::fputs("no log box in the window\n", stderr);
        return 1;
    }
    log->FitTabStop(static_cast<size_t>(lines));
    const std::string count = std::to_string(lines);
    std::string chunk;
    int failed = 0;
    const double fill = TimeStep(dlg, [&] {
        for (int i = 1; i <= lines; ++i) {
            chunk += '[';
            chunk += std::to_string(i) + '/' + count + "]\t/music/album/track " + std::to_string(i) + ".flac...";
            if (i % 50 == 0) {
                chunk += "ERROR_FRAME_CRC_MISMATCH @ 0m 2s\n";
                ++failed;
            } else {
                chunk += "OK\n";
            }
            // The run hands its lines over in pieces of about this size.
            if (i % 500 == 0 || i == lines) {
                log->AppendLog(chunk);
                chunk.clear();
            }
        }
        log->AppendLog(count + " files, " + std::to_string(failed) + " errors");
    });
    const int blocks = log->document()->blockCount();

    const double on = TimeStep(dlg, [&] { log->SetOnlyFailed(true); });
    const QByteArray onlyFailed = log->ShownText();
    const double off = TimeStep(dlg, [&] { log->SetOnlyFailed(false); });
    const double close = TimeStep(nullptr, [&] {
        dlg->close();
        delete dlg;
        QCoreApplication::processEvents();
    });

    std::fprintf(stderr, "log: %d lines, %lld shown with the filter on\n", blocks,
                 static_cast<long long>(onlyFailed.count('\n')));
    std::printf("long_log_lines %d\nlong_log_fill_seconds %.3f\n", lines, fill);
    std::printf("long_log_filter_on_seconds %.3f\nlong_log_filter_off_seconds %.3f\nlong_log_close_seconds %.3f\n", on,
                off, close);
    return 0;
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
    if (argc >= 2 && std::strcmp(argv[1], "--long-log") == 0)
        return TimeLongLog(argc >= 3 ? std::atoi(argv[2]) : 240000);
    if (argc < 2) {
        std::fputs("usage: vellark-window-bench PATH...\n"
                   "       vellark-window-bench --steady FOLDER COUNT\n"
                   "       vellark-window-bench --long-log [LINES]\n",
                   stderr);
        return 2;
    }
    const double seconds = TimeRun(std::vector<std::string>(argv + 1, argv + argc), nullptr);
    std::printf("window_run_seconds %.3f\n", seconds);
    return 0;
}
