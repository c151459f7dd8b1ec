#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Points on a run where a test acts from the run's own threads, as a user's
// click or drop would land there. The programs pass none.
class IRunProbe {
public:
    // On a worker, after each frame of file `index` and before the pause gate.
    virtual void FrameDone(size_t index, int64_t samplesDone) = 0;
    // On a worker that found no entry left, before it waits for more or ends
    // the run.
    virtual void QueueDrained() = 0;
    // On the run's thread once the run is over and every verdict reported,
    // before the summary: no append joins the run any more.
    virtual void RunOver() = 0;

protected:
    ~IRunProbe() = default;
};

// What a run is started with. Every worker makes its check from these
// (OrderedRun::NewCheck), so an option of the checks belongs here.
struct RunSettings {
    unsigned workers = 1; // files tested at once
    // Files the run may test at once (-j), whatever the workers started; 0:
    // as many as workers. A file opened while fewer are in hand has the MD5
    // of its audio computed on a core of its own.
    unsigned jobs = 0;
    bool strict = false; // each file is also checked against the FLAC format
    // How often a report that waits for a file looks at that file's progress.
    std::chrono::milliseconds tick{100};
    IRunProbe* probe = nullptr;
};
