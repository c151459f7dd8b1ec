/*
 * Holds a thread-safe list of paths that producers append to and several takers draw from in
 * order, with optional keys to skip duplicates and notes pinned to the position they precede.
 * Appends and takes share one mutex, and appends wake waiting takers through one condition
 * variable. Taking copies a path and advances m_next rather than removing it, so Count, Snapshot
 * and Keys still see the whole list. When every taker set by BeginRun waits with nothing left, the
 * queue closes and appends are refused until Clear.
 */
#include "FileQueue.h"

#include "PathNotice.h"

#include <algorithm>

bool FileQueue::Append(const std::string& path)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_paths.push_back(path);
        // An empty key keeps m_keys parallel to m_paths; it is not recorded in m_keysSeen, so this
        // path is never deduplicated.
        m_keys.emplace_back();
    }
    m_moreOrOver.notify_one();
    return true;
}

FileQueue::Appended FileQueue::AppendOnce(const std::string& path, const std::string& key)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return Appended::Refused;
        if (!m_keysSeen.insert(key).second)
            return Appended::AlreadyQueued;
        m_paths.push_back(path);
        m_keys.push_back(key);
    }
    m_moreOrOver.notify_one();
    return Appended::Added;
}

bool FileQueue::Append(const std::vector<std::string>& paths, const std::vector<std::string>& notes,
                       const std::vector<std::string>& keys)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        for (const std::string& note : notes)
            m_notes.emplace_back(m_paths.size(), note);
        for (size_t i = 0; i < paths.size(); ++i) {
            // Paths beyond the end of keys get an empty key and skip the duplicate check.
            if (i < keys.size() && !m_keysSeen.insert(keys[i]).second) {
                // A duplicate is not queued; a notice pinned at the current end takes its place.
                m_notes.emplace_back(m_paths.size(), PathNotice("already queued:", paths[i], ""));
                continue;
            }
            m_paths.push_back(paths[i]);
            m_keys.push_back(i < keys.size() ? keys[i] : std::string());
        }
    }
    m_moreOrOver.notify_all();
    return true;
}

std::vector<std::string> FileQueue::Keys() const
{
    std::lock_guard lock(m_mutex);
    return {m_keys.begin(), m_keys.end()};
}

bool FileQueue::Append(const std::vector<std::string>& paths)
{
    return Append(paths, {});
}

bool FileQueue::Append(const std::vector<std::string>& paths, const std::vector<std::string>& notes)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        for (const std::string& note : notes)
            m_notes.emplace_back(m_paths.size(), note);
        m_paths.insert(m_paths.end(), paths.begin(), paths.end());
        m_keys.insert(m_keys.end(), paths.size(), std::string());
    }
    m_moreOrOver.notify_all();
    return true;
}

std::vector<std::string> FileQueue::TakeNotes(size_t index)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> notes;
    // Notes are pinned at non-decreasing positions, so stopping at the first one not below index
    // leaves only later ones.
    while (!m_notes.empty() && m_notes.front().first < index) {
        notes.push_back(std::move(m_notes.front().second));
        m_notes.pop_front();
    }
    return notes;
}

void FileQueue::Clear()
{
    std::lock_guard lock(m_mutex);
    m_paths.clear();
    m_keys.clear();
    m_keysSeen.clear();
    m_notes.clear();
    m_next = 0;
    m_closed = false;
    m_waiting = 0;
}

size_t FileQueue::Count() const
{
    std::lock_guard lock(m_mutex);
    return m_paths.size();
}

void FileQueue::Rearrange(const std::vector<size_t>& order)
{
    std::lock_guard lock(m_mutex);
    std::deque<std::string> paths;
    std::deque<std::string> keys;
    for (const size_t place : order) {
        // order lists old positions; at() throws on one out of range, and positions left out are
        // dropped.
        paths.push_back(std::move(m_paths.at(place)));
        keys.push_back(std::move(m_keys.at(place)));
    }
    m_paths = std::move(paths);
    m_keys = std::move(keys);
    // Notes are dropped because their positions no longer match the new order.
    m_notes.clear();
}

std::vector<std::string> FileQueue::Snapshot() const
{
    std::lock_guard lock(m_mutex);
    return {m_paths.begin(), m_paths.end()};
}

void FileQueue::BeginRun(unsigned takers)
{
    std::lock_guard lock(m_mutex);
    // At least one taker, so the waiting count in AwaitMore can reach m_takers.
    m_takers = std::max(1u, takers);
    m_waiting = 0;
    m_next = 0;
}

bool FileQueue::TakeLocked(Entry& entry)
{
    if (m_next >= m_paths.size())
        return false;
    entry.path = m_paths[m_next];
    // Index is 1-based, and count is the length at this moment, which later appends can grow.
    entry.index = ++m_next;
    entry.count = m_paths.size();
    return true;
}

void FileQueue::CloseLocked()
{
    m_closed = true;
    m_moreOrOver.notify_all();
}

FileQueue::Take FileQueue::TryTake(const std::atomic<bool>& keepRunning, Entry& entry)
{
    std::lock_guard lock(m_mutex);
    // A stop request closes the queue for every taker, not only this one.
    if (!keepRunning.load())
        CloseLocked();
    if (m_closed)
        return Take::Over;
    return TakeLocked(entry) ? Take::Taken : Take::Drained;
}

FileQueue::Take FileQueue::AwaitMore(const std::atomic<bool>& keepRunning, Entry& entry)
{
    std::unique_lock lock(m_mutex);
    if (!keepRunning.load())
        CloseLocked();
    if (m_closed)
        return Take::Over;
    if (TakeLocked(entry))
        return Take::Taken;
    if (++m_waiting == m_takers) {
        // Every other taker waits too: no file in hand can be followed by
        // more, so the run is over, and from here on appends are refused.
        CloseLocked();
        return Take::Over;
    }
    m_moreOrOver.wait(lock, [this] { return m_closed || m_next < m_paths.size(); });
    --m_waiting;
    // A cancelled run takes nothing more, even what joined it before.
    if (!m_closed && !keepRunning.load())
        CloseLocked();
    if (m_closed)
        return Take::Over;
    // The wait ended open with m_next below the size, so a path is there to take.
    TakeLocked(entry);
    return Take::Taken;
}

void FileQueue::Close()
{
    std::lock_guard lock(m_mutex);
    CloseLocked();
}
