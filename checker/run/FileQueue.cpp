#include "FileQueue.h"

void FileQueue::Append(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_paths.push_back(path);
}

void FileQueue::Clear()
{
    std::lock_guard lock(m_mutex);
    m_paths.clear();
}

size_t FileQueue::Count() const
{
    std::lock_guard lock(m_mutex);
    return m_paths.size();
}

std::vector<std::string> FileQueue::Snapshot() const
{
    std::lock_guard lock(m_mutex);
    return {m_paths.begin(), m_paths.end()};
}

bool FileQueue::TakeNext(Cursor& cursor, std::string& path, size_t& count) const
{
    std::lock_guard lock(m_mutex);
    auto next = cursor.m_started ? std::next(cursor.m_current) : m_paths.begin();
    if (next == m_paths.end())
        return false;
    cursor.m_started = true;
    cursor.m_current = next;
    path = *next;
    count = m_paths.size();
    return true;
}
