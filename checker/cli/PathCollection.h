#pragma once

#include <string>
#include <vector>

class FileQueue;

struct ListRead {
    enum End { Whole, Stopped, HoldsNul, Failed } end = Whole;
    int error = 0; // the errno when Failed
};

// Appends the paths of a list, each ended by `separator` (the last one may
// lack it); empty entries name nothing and are passed over. "-" is standard
// input, which counts as no list when it was closed at start (`inputOpen`
// false). A stop ends the reading, also while open() or read() waits for the
// list's writer.
ListRead ReadList(const char* name, char separator, bool inputOpen, std::vector<std::string>& paths);

// Appends the paths of every list, in order, until a stop. False when a list
// could not be taken as given: the reason is told on standard error, and the
// run must not start.
bool ReadLists(const std::vector<const char*>& lists, char separator, bool inputOpen, std::vector<std::string>& paths);

// What one named path became in the queue.
struct NamedPath {
    std::string path; // as named
    bool folder = false;
    size_t first = 0; // its entries are the queue's [first, end), 0-based
    size_t end = 0;
    bool scannedToEnd = false;           // a folder whose scan was not stopped
    std::vector<std::string> unreadable; // folders in it the scan could not read, as the scan named them
};

struct QueuedPaths {
    size_t unreadableFolders = 0;
    std::vector<NamedPath> named; // those reached before a stop, in order
};

// Queues each path in order: a folder is scanned for FLAC files, anything else
// is queued as named, whatever its name. A file whose resolved path is queued
// already is told on standard error ("already queued:") and left out, so it is
// checked and counted once. Nothing joins the queue after a stop.
// Folders that could not be read are told on standard error and counted.
QueuedPaths QueueNamedPaths(FileQueue& queue, const std::vector<std::string>& paths);
