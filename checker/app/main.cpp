#include "CCheckApp.h"
#include "CommandLine.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // --help and --version are answered before Qt is started, so that they
    // need no display; "--" keeps what follows from Qt and from us.
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv, argv + argc), CCheckApp::Version());
    if (line.info) {
        std::fputs(line.info->c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
    }
    std::vector<std::string> forQt = line.forQt;
    std::vector<char*> qtArgv;
    for (std::string& arg : forQt)
        qtArgv.push_back(arg.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(forQt.size());
    CCheckApp app(qtArgc, qtArgv.data(), line.paths);
    return app.InitInstance();
}
