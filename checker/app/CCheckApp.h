#pragma once

#include <QApplication>

#include <string>
#include <vector>

// The program: the toolkit's application object plus the main window, run
// modally; the program ends when the window closes.
class CCheckApp : public QApplication {
    Q_OBJECT

public:
    // The toolkit takes its own options out of argv first; what remains are
    // the paths to check.
    // `after` are the paths that followed "--", kept from Qt.
    CCheckApp(int& argc, char** argv, std::vector<std::string> after = {});

    static std::string Version();

    // Shows the main window and returns once it has closed.
    int InitInstance();

private:
    std::vector<std::string> m_cmdLine;
};
