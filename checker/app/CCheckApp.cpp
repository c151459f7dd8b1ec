/*
 * Sets up the application's identity and icon, gathers the paths to check, and runs the main
 * window modally until it closes.
 */
#include "CCheckApp.h"

#include "CCheckDlg.h"

#include "AppIcon.h"
#include "ModalDialogs.h"
#include "SaveFile.h"
#include "Version.h"

std::string CCheckApp::Version()
{
    return VELLARK_VERSION;
}

CCheckApp::CCheckApp(int& argc, char** argv, std::vector<std::string> after)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Vellark"));
    setApplicationVersion(QStringLiteral(VELLARK_VERSION));
    setDesktopFileName(QStringLiteral("vellark"));
    setWindowIcon(LoadAppIcon());
    IgnoreFileSizeSignal();
    KeepNoDialogHistory();
    // Starts at 1 to skip the program name; QApplication has already removed its own options.
    for (int i = 1; i < argc; ++i)
        m_cmdLine.emplace_back(argv[i]);
    m_cmdLine.insert(m_cmdLine.end(), after.begin(), after.end());
}

int CCheckApp::InitInstance()
{
    CCheckDlg dlg(m_cmdLine);
    dlg.exec();
    return 0;
}
