#include "CCheckApp.h"

#include "CCheckDlg.h"

#include "AppIcon.h"
#include "SaveFile.h"

CCheckApp::CCheckApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Vellark"));
    setApplicationVersion(QStringLiteral(VELLARK_VERSION));
    setDesktopFileName(QStringLiteral("vellark"));
    setWindowIcon(LoadAppIcon());
    IgnoreFileSizeSignal();
    for (int i = 1; i < argc; ++i)
        m_cmdLine.emplace_back(argv[i]);
}

int CCheckApp::InitInstance()
{
    CCheckDlg dlg(m_cmdLine);
    dlg.exec();
    return 0;
}
