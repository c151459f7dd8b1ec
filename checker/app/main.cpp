#include "CCheckApp.h"
#include "CommandLine.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kNoDisplay = "vellark: the window needs a display; vellark-cli PATH checks in a terminal\n";

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Without a display Qt aborts with a message of its own and a core-dump
// status; a script or a remote shell is better told what to use instead.
// A platform named for Qt (offscreen, for tests and benchmarks) is its choice.
bool HasDisplay(const std::vector<std::string>& forQt)
{
    const auto platformOption
        = [](const std::string& arg) { return arg == "-platform" || arg == "--platform" || arg == "-display"; };
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")
        || std::any_of(forQt.begin(), forQt.end(), platformOption);
}

// Set while the application object is made: a fatal message then comes from
// the platform, which could not open the display it was given (a forwarded
// display whose ssh session is gone). Qt would abort and dump core; the user
// is told what to use instead, as without a display.
bool g_openingDisplay = false;
QtMessageHandler g_qtMessages = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg && g_openingDisplay) {
        std::fputs(kNoDisplay, stderr);
        std::_Exit(2);
    }
    g_qtMessages(type, context, text);
}

} // namespace

int main(int argc, char** argv)
{
    // --help and --version are answered before Qt is started, so that they
    // need no display; "--" keeps what follows from Qt and from us.
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv, argv + argc), CCheckApp::Version());
    if (line.info) {
        std::fputs(line.info->c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
    }
    if (!HasDisplay(line.forQt)) {
        std::fputs(kNoDisplay, stderr);
        return 2;
    }
    std::vector<std::string> forQt = line.forQt;
    std::vector<char*> qtArgv;
    for (std::string& arg : forQt)
        qtArgv.push_back(arg.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(forQt.size());
    g_qtMessages = qInstallMessageHandler(OnQtMessage);
    g_openingDisplay = true;
    CCheckApp app(qtArgc, qtArgv.data(), line.paths);
    g_openingDisplay = false;
    return app.InitInstance();
}
