#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

class ExitStatus;

// What WriteAll returns for a write given up after a stop.
inline constexpr int kGivenUpAfterStop = ECANCELED;

// Writes all of `text`, waiting for a stream that is full for as long as it
// takes, until a stop: `interrupted` is then told, and the write goes on only
// while the stream still takes bytes (a reader that stalls is left after a
// tenth of a second). 0, the errno of the failure, or kGivenUpAfterStop.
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
    // As WriteAll; once a write is given up or fails, nothing more is written.
    // Without `interrupted`, the one set with OnInterrupted is told.
    void Write(std::string_view text, const std::function<void()>& interrupted = {});
    void OnInterrupted(std::function<void()> interrupted) { m_interrupted = std::move(interrupted); }
    void Close();
    void Lost(int error) { m_error = error; }
    int Error() const { return m_error; }
    // Once it is closed: lost output is told and raises `status`; after a
    // stop that left a stalled reader, as the stop.
    void Account(ExitStatus& status) const;

private:
    int m_error = 0;
    std::function<void()> m_interrupted;
};
