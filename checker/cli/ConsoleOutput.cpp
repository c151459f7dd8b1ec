#include "ConsoleOutput.h"

#include "ExitStatus.h"
#include "run/PathNotice.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

int WriteAll(int fd, std::string_view text, const std::function<void()>& interrupted)
{
    while (!text.empty()) {
        const ssize_t put = write(fd, text.data(), text.size());
        if (put > 0)
            text.remove_prefix(static_cast<size_t>(put));
        else if (put == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
        if (interrupted && !text.empty())
            interrupted();
    }
    return 0;
}

void Say(const std::string& text)
{
    WriteAll(STDERR_FILENO, text);
}

std::string ComplaintText(const std::string& what, const std::string& path, const char* reason)
{
    return "vellark-cli: " + PathNotice(what, path, reason) + '\n';
}

void Complain(const std::string& what, const std::string& path, const char* reason)
{
    Say(ComplaintText(what, path, reason));
}

void Complain(const std::string& what, const std::string& path, int error)
{
    Say("vellark-cli: " + PathNotice(what, path, error) + '\n');
}

void Output::Write(std::string_view text, const std::function<void()>& interrupted)
{
    if (m_error == 0)
        m_error = WriteAll(STDOUT_FILENO, text, interrupted);
}

void Output::Close()
{
    // Some file systems tell of a failed write only here; an interrupted
    // close has closed all the same.
    if (close(STDOUT_FILENO) != 0 && errno != EINTR && m_error == 0)
        m_error = errno;
}

int Output::Report() const
{
    Say(std::string("vellark-cli: cannot write the output: ") + std::strerror(m_error) + "\n");
    return kExitOutputLost;
}
