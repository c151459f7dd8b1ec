#pragma once

// vellark-cli's exit statuses, as its usage text and man page tell them.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;       // a file failed, a folder could not be read, a recorded file is missing
constexpr int kExitTrouble = 2;      // bad usage, output lost, a list or record that cannot be read or written
constexpr int kExitNoGoodCopy = 3;   // --report: some content has no good copy left
constexpr int kExitSignalBase = 128; // 128+N: stopped by signal N

// A command's exit status, raised as it goes: whatever went wrong last, the
// gravest finding is the one main returns.
class ExitStatus {
public:
    void Fail() { Raise(Grade::Failed); }
    void NoGoodCopy() { Raise(Grade::NoGoodCopy); }
    void Trouble() { Raise(Grade::Trouble); }
    // A stop outranks a record or list that failed: the run was cut short
    // either way, and the signal says why.
    void Stop(int signal)
    {
        if (Raise(Grade::Stopped))
            m_signal = signal;
    }
    // Lost output outranks even a stop: nothing told of the files checked.
    void LoseOutput() { Raise(Grade::OutputLost); }
    void Raise(const ExitStatus& other)
    {
        if (Raise(other.m_grade))
            m_signal = other.m_signal;
    }

    int Code() const
    {
        switch (m_grade) {
        case Grade::Passed:
            return kExitPassed;
        case Grade::Failed:
            return kExitFailed;
        case Grade::NoGoodCopy:
            return kExitNoGoodCopy;
        case Grade::Stopped:
            return kExitSignalBase + m_signal;
        case Grade::Trouble:
        case Grade::OutputLost:
            break;
        }
        return kExitTrouble;
    }

private:
    enum class Grade { Passed, Failed, NoGoodCopy, Trouble, Stopped, OutputLost };
    // True when `grade` is now the status's.
    bool Raise(Grade grade)
    {
        if (grade <= m_grade)
            return false;
        m_grade = grade;
        return true;
    }

    Grade m_grade = Grade::Passed;
    int m_signal = 0;
};
