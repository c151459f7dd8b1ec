#pragma once

// A closed standard descriptor would be handed to the next file opened, and
// the output or messages written into it. Which of them were closed.
struct ClosedAtStart {
    bool input = false;
    bool output = false;
};

// Opens /dev/null in place of each closed standard descriptor.
ClosedAtStart GuardStandardDescriptors();
