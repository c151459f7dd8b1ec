#include "PathScanner.h"

#include "run/FileQueue.h"
#include "run/PathNotice.h"
#include "scan/FlacSniff.h"
#include "scan/FolderScan.h"

#include <sys/stat.h>

#include <cerrno>

PathScanner::PathScanner(Done done)
    : m_done(std::move(done))
{
}

PathScanner::~PathScanner()
{
    End();
}

void PathScanner::Scan(Request request)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(request), m_generation.load()});
        // Started here, by the window's thread, the scan inherits what that
        // thread may do.
        if (!m_thread.joinable())
            m_thread = std::thread(&PathScanner::Loop, this);
    }
    m_wake.notify_one();
}

void PathScanner::StopAll()
{
    m_generation.fetch_add(1);
}

void PathScanner::End()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_jobs.clear();
    }
    StopAll();
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    m_quit = false;
}

void PathScanner::Loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
            if (m_quit)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Batch batch;
        batch.startsRun = job.request.startsRun;
        batch.generation = job.generation;
        Run(job, batch);
        m_done(std::move(batch));
    }
}

void PathScanner::Run(const Job& job, Batch& batch)
{
    FileQueue found;
    m_found.store(0, std::memory_order_relaxed);
    const ScanStopped stopped = [&] {
        const size_t count = found.Count();
        m_found.store(count, std::memory_order_relaxed);
        if (m_probe)
            m_probe->ScanStep(count);
        return m_generation.load() != job.generation;
    };
    const UnreadableFolder unreadable = [&](const std::string& folder, int error) {
        batch.notes.push_back(PathNotice("cannot read folder", folder, error));
    };
    const AlreadyQueued already
        = [&](const std::string& file) { batch.notes.push_back(PathNotice("already queued:", file, "")); };
    for (const std::string& path : job.request.paths) {
        if (stopped())
            return;
        struct stat info { };
        if (stat(path.c_str(), &info) != 0) {
            batch.notes.push_back(PathNotice("cannot access", path, errno));
            continue;
        }
        const size_t filesBefore = found.Count();
        const size_t notesBefore = batch.notes.size();
        const bool folder = job.request.foldersOnly || S_ISDIR(info.st_mode);
        if (folder) {
            if (!ScanFolder(found, path, unreadable, stopped, already))
                return;
        } else if (IsFlacName(path) || LooksLikeFlac(path)) {
            // A .flac name is queued as it stands, so a FIFO or a file that
            // cannot be read still gets its line; any other name only when
            // its first bytes are a FLAC stream's.
            if (!QueueOnce(found, path))
                already(path);
        }
        // A drop or a command line that starts nothing must still show it
        // was seen; Start's run says "0 files" itself.
        if (!job.request.startsRun && found.Count() == filesBefore && batch.notes.size() == notesBefore)
            batch.notes.push_back(folder ? PathNotice("no FLAC file in", path, "")
                                         : PathNotice("not a FLAC file:", path, ""));
    }
    batch.files = found.Snapshot();
    batch.keys = found.Keys();
    m_found.store(batch.files.size(), std::memory_order_relaxed);
}
