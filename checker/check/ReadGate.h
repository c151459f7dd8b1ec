#pragma once

// Asked before every read from the file under test, so that pause and cancel
// reach a check that is deep inside the library: searching megabytes of junk
// for a frame can take a single decoder call a long time.
class IReadGate {
public:
    // Waits while the run is paused. False once the run is cancelled: the read
    // is then not made and the file stops without a verdict.
    virtual bool MayRead() = 0;

protected:
    ~IReadGate() = default;
};
