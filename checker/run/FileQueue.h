#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// The list of paths a run tests. The window thread appends while the worker
// walks it, so every access takes the lock; the worker's place is the entry it
// took last, which appends never move.
class FileQueue {
public:
    class Cursor {
        friend class FileQueue;
        bool m_started = false;
        std::list<std::string>::const_iterator m_current;
    };

    void Append(const std::string& path);
    // Only while no run walks the queue.
    void Clear();
    size_t Count() const;
    bool Empty() const { return Count() == 0; }
    std::vector<std::string> Snapshot() const;

    // Moves the cursor to the entry after the one it took last (the head at
    // first) and copies it out with the current count. False at the end; a
    // later call still finds entries appended since.
    bool TakeNext(Cursor& cursor, std::string& path, size_t& count) const;

private:
    mutable std::mutex m_mutex;
    std::list<std::string> m_paths;
};
