#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The list of paths a run tests, and the handshake between the run's takers
// and whoever appends. The window thread appends while the workers take, so
// every access takes the lock.
//
// A run is over when a taker finds no entry left while every other taker is
// waiting for one too, or when it is cancelled. That decision and every append
// take the same lock, so an append either joins the run (and is taken) or finds
// it over and is refused: nothing slips in after the last take unseen.
class FileQueue {
public:
    struct Entry {
        std::string path;
        size_t index = 0; // 1-based place in the queue
        size_t count = 0; // the queue's count when it was taken
    };
    enum class Take { Taken, Drained, Over };

    // Appends at the tail, all of `paths` or none: false, and nothing added,
    // once the run that walks the queue is over, so that the caller can start
    // a new run with them. Without a run, or before it starts, they are added.
    bool Append(const std::string& path);
    bool Append(const std::vector<std::string>& paths);
    // The same, with lines a run's log shows before the first of `paths`, or
    // before its summary when no file follows: what the user gave that did
    // not make it into the queue. They join or are refused with the paths.
    bool Append(const std::vector<std::string>& paths, const std::vector<std::string>& notes);

    // Each file is queued once however it was reached. `key` is the path with
    // its links resolved (ResolvedPath): two names of one file by way of links
    // share it, while hard links, names of their own, do not.
    enum class Appended { Added, AlreadyQueued, Refused };
    // Appends `path` unless a path of the same key is queued; Refused once
    // the run is over, as Append.
    Appended AppendOnce(const std::string& path, const std::string& key);
    // Append with `keys` beside `paths`: a path whose key is queued already,
    // by the run or earlier in `paths`, is left out, and the log gets the note
    // "already queued: 'PATH'" where it would have stood.
    bool Append(const std::vector<std::string>& paths, const std::vector<std::string>& notes,
                const std::vector<std::string>& keys);
    // The keys of the queue's entries, "" for one appended without.
    std::vector<std::string> Keys() const;
    // Takes the notes that belong before entry `index` (1-based), in the
    // order appended.
    std::vector<std::string> TakeNotes(size_t index);
    // Empties the queue and opens it for appends again. Only while no run
    // walks it.
    void Clear();
    // Keeps only the entries at `order` (0-based places), in that order: for
    // a run that picks and orders its files once they are all queued. Only
    // while no run walks the queue; the notes are dropped.
    void Rearrange(const std::vector<size_t>& order);
    size_t Count() const;
    bool Empty() const { return Count() == 0; }
    std::vector<std::string> Snapshot() const;

    // The takers of one run. Begins a walk from the head with `takers` takers;
    // a queue closed before (Cancel came before the run began) stays closed.
    void BeginRun(unsigned takers);
    // The next entry in queue order: Taken; Drained when none is left; Over
    // once the run is over. A cleared `keepRunning` ends the run.
    Take TryTake(const std::atomic<bool>& keepRunning, Entry& entry);
    // After Drained: waits for an entry to be appended as long as another
    // taker is still testing, since its file may be followed by more. The
    // last taker to come here ends the run. Taken or Over.
    Take AwaitMore(const std::atomic<bool>& keepRunning, Entry& entry);
    // Ends the run at once: nothing more is taken or appended (Cancel).
    void Close();

private:
    bool TakeLocked(Entry& entry);
    void CloseLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_moreOrOver; // an entry was appended, or the run is over
    std::deque<std::string> m_paths;
    std::deque<std::string> m_keys;                     // beside m_paths
    std::unordered_set<std::string> m_keysSeen;         // what AppendOnce refuses
    std::deque<std::pair<size_t, std::string>> m_notes; // each with the count of entries before it
    size_t m_next = 0;                                  // entries taken
    bool m_closed = false;
    unsigned m_takers = 1;
    unsigned m_waiting = 0; // takers in AwaitMore
};
