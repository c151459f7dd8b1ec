#pragma once

#include <functional>
#include <string>
#include <string_view>

// The stop handlers leave system calls unrestarted, so that a wait for a list
// ends; a write they interrupt goes on from where it was, as does a short one.
// 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text, const std::function<void()>& interrupted = {});

// On standard error; nowhere is left to tell a failure of it.
void Say(const std::string& text);
// "vellark-cli: WHAT 'PATH'REASON", the path escaped as in the log.
void Complain(const std::string& what, const std::string& path, const char* reason);
// The same line, to be said later.
std::string ComplaintText(const std::string& what, const std::string& path, const char* reason);
// "vellark-cli: WHAT 'PATH': the errno's text".
void Complain(const std::string& what, const std::string& path, int error);

// Standard output, written unbuffered, a line at a time. A run whose results
// were lost must not read as success, so every failure to write is kept, down
// to the close.
class Output {
public:
    // A write a stop interrupts goes on; `interrupted` is told first.
    void Write(std::string_view text, const std::function<void()>& interrupted = {});
    void Close();
    void Lost(int error) { m_error = error; }
    int Error() const { return m_error; }
    // The message and exit status for lost output, once it is closed.
    int Report() const;

private:
    int m_error = 0;
};
