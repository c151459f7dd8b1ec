// quarnel: converts a text file from the system's ANSI code page to its OEM code page.

#include "ConvertChar.h"
#include "SystemCodePages.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough that system calls vanish from the profile, small enough to keep the process far
// below its memory budget whatever the file size.
constexpr std::size_t kChunkSize = 1 << 20;
unsigned char chunk[kChunkSize];
// In place the converted bytes go here, so that after a failed write the chunk still tells which
// of the bytes not written needed no change.
unsigned char convertedChunk[kChunkSize];

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Closing is where a file system may report a write it had accepted.
    bool Close() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Files {
    Descriptor in;
    Descriptor out; // in place with one argument: not open, `in` is read and written
    // Read and written at the same offsets; otherwise both are streams and may be pipes.
    bool inPlace = false;
    // The outfile is a second, regular file: cut to the converted text once it is all written.
    bool cutToWritten = false;
};

// In place takes one descriptor for both directions: the bytes written can only land in the file
// that was read, whatever happens to its name meanwhile. It must be a regular file: a pipe, FIFO or
// terminal would hand our own output back to us or wait for ever, so it is refused before any read.
bool OpenInPlace(const char* path, Files& files)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer before we can see what it is.
    Descriptor fd(open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st { };
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        printf("Failed to open '%s'.\n", path);
        return false;
    }
    files.in = std::move(fd);
    files.inPlace = true;
    return true;
}

// infile may be a pipe or FIFO (opening one waits for its writer, as reading one does); a folder is
// refused here rather than at its first read, so that the outfile is never opened for it. The
// outfile is neither created nor cut before infile is open, and not cut at all unless the whole
// text was converted: "open for update, else create" without the early cut.
bool OpenTwoFiles(const char* inPath, const char* outPath, Files& files)
{
    // What the outfile's name meant before anything was opened: if it named infile, the run is in
    // place, and both names must still lead to that one file once both are open.
    struct stat outBefore { };
    const bool outExisted = stat(outPath, &outBefore) == 0;

    Descriptor in(open(inPath, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct stat inStat { };
    if (!in || fstat(in.get(), &inStat) != 0 || S_ISDIR(inStat.st_mode)) {
        printf("Failed to open '%s'.\n", inPath);
        return false;
    }
    const bool meantInPlace = outExisted && SameFile(outBefore, inStat);
    if (meantInPlace && !S_ISREG(inStat.st_mode)) {
        printf("Failed to open '%s'.\n", outPath);
        return false;
    }

    Descriptor out(open(outPath, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat outStat { };
    if (!out || fstat(out.get(), &outStat) != 0 || SameFile(outStat, inStat) != meantInPlace) {
        printf("Failed to open '%s'.\n", outPath);
        return false;
    }
    files.in = std::move(in);
    files.out = std::move(out);
    files.inPlace = meantInPlace;
    files.cutToWritten = !meantInPlace && S_ISREG(outStat.st_mode);
    return true;
}

enum class Outcome { Converted, ReadFailed, WriteFailed };

// Returns how many of the bytes went out: all of them unless writing failed part way.
std::size_t WriteAll(int fd, const unsigned char* bytes, std::size_t count, bool atOffset, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = atOffset ? pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done))
                                     : write(fd, bytes + done, count - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

ssize_t ReadChunk(int fd, bool atOffset, off_t offset)
{
    for (;;) {
        const ssize_t got = atOffset ? pread(fd, chunk, sizeof chunk, offset) : read(fd, chunk, sizeof chunk);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// Into a second file every byte is written, in order; `written` counts those that went out.
Outcome ConvertIntoSecondFile(int in, int out, off_t& written)
{
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t got = ReadChunk(in, false, 0);
        if (got < 0) {
            return Outcome::ReadFailed;
        }
        if (got == 0) {
            return Outcome::Converted;
        }
        for (ssize_t i = 0; i < got; ++i) {
            chunk[i] = quarnel::ConvertChar(chunk[i]);
        }
        const std::size_t put = WriteAll(out, chunk, static_cast<std::size_t>(got), false, 0);
        written += static_cast<off_t>(put);
        if (put != static_cast<std::size_t>(got)) {
            return Outcome::WriteFailed;
        }
    }
}

// A page no larger than the blocks of common file systems: writing only the pages that change
// allocates no block that a hole left unallocated.
constexpr std::size_t kPageSize = 4096;

// Returns whether any byte changes. Bytes up to the first change are only compared, so that a page
// that stays as it is costs no stores.
bool ConvertPage(const unsigned char* from, unsigned char* into, std::size_t count)
{
    std::size_t i = 0;
    while (i < count && quarnel::ConvertChar(from[i]) == from[i]) {
        ++i;
    }
    if (i == count) {
        return false;
    }
    std::copy(from, from + i, into);
    for (; i < count; ++i) {
        into[i] = quarnel::ConvertChar(from[i]);
    }
    return true;
}

struct InPlaceProgress {
    // Once the conversion stops, every byte before it is in its converted form and every byte from
    // it on as it was read.
    off_t converted = 0;
    bool wroteAny = false;
};

// Every chunk is read before any of it is written back, and converted bytes go out only at the
// offsets they were read from, so the writer never passes the reader and the file keeps its
// length. Only the pages whose bytes change are written: a file that needs no change is never
// written to, and a hole (read as zeros, which stay zeros) is never filled.
Outcome ConvertInPlace(int in, int out, InPlaceProgress& progress)
{
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Where zeros stay zeros, a hole is already in its converted form and need not even be read.
    const bool holesStay = quarnel::ConvertChar(0) == 0;
    off_t& converted = progress.converted;
    for (;;) {
        if (holesStay) {
            const off_t data = lseek(in, converted, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                return Outcome::Converted; // nothing but a hole up to the end
            }
            // Any other failure only means that the holes are read.
            converted = std::max(converted, data);
        }
        const ssize_t got = ReadChunk(in, true, converted);
        if (got < 0) {
            return Outcome::ReadFailed;
        }
        if (got == 0) {
            return Outcome::Converted;
        }
        const std::size_t count = static_cast<std::size_t>(got);
        // Pages lie at multiples of kPageSize in the file, wherever the chunk starts. A run of
        // changed pages is written as soon as an unchanged page or the chunk's end closes it; in a
        // changed page the bytes before the first change go out as they came in.
        std::size_t runStart = 0;
        bool inRun = false;
        std::size_t pos = 0;
        while (pos < count || inRun) {
            const std::size_t inPage = static_cast<std::size_t>((converted + static_cast<off_t>(pos)) % kPageSize);
            const std::size_t pageEnd = std::min(count, pos + kPageSize - inPage);
            const bool changed = pos < count && ConvertPage(chunk + pos, convertedChunk + pos, pageEnd - pos);
            if (changed && !inRun) {
                runStart = pos;
                inRun = true;
            } else if (!changed && inRun) {
                inRun = false;
                const std::size_t length = pos - runStart;
                const off_t at = converted + static_cast<off_t>(runStart);
                const std::size_t put = WriteAll(out, convertedChunk + runStart, length, true, at);
                progress.wroteAny = progress.wroteAny || put > 0;
                if (put != length) {
                    // The bytes before the run needed no change, the bytes put are converted, and
                    // from there on the file holds what was read: of that, the bytes that convert
                    // to themselves are converted as well.
                    std::size_t known = runStart + put;
                    while (known < count && quarnel::ConvertChar(chunk[known]) == chunk[known]) {
                        ++known;
                    }
                    converted += static_cast<off_t>(known);
                    return Outcome::WriteFailed;
                }
            }
            pos = pageEnd;
        }
        converted += got;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        puts("Usage: quarnel <infile> [outfile]>");
        puts("Converts characters in textfile from Windows ANSI to Windows OEM codepage");
        return 0;
    }

    // Beyond the file size limit a write is to fail like any other, not to end the process
    // unannounced with part of the file converted.
    signal(SIGXFSZ, SIG_IGN);

    setlocale(LC_ALL, "");

    const quarnel::CodePageChoice choice = quarnel::ChooseSystemCodePages(&getenv);
    if (!choice.errors.empty()) {
        for (const std::string& error : choice.errors) {
            puts(error.c_str());
        }
        return 1;
    }
    quarnel::UseCodePages(choice.pages);

    const char* inPath = argv[1];
    const char* outPath = argc == 2 ? argv[1] : argv[2];
    Files files;
    if (!(argc == 2 ? OpenInPlace(inPath, files) : OpenTwoFiles(inPath, outPath, files))) {
        return 1;
    }
    Descriptor& out = files.out ? files.out : files.in;

    off_t written = 0;
    InPlaceProgress progress;
    const Outcome outcome = files.inPlace ? ConvertInPlace(files.in.get(), out.get(), progress)
                                          : ConvertIntoSecondFile(files.in.get(), out.get(), written);
    const bool readFailed = outcome == Outcome::ReadFailed;
    // After a failure the outfile keeps whatever lay beyond the bytes written.
    bool writeFailed = outcome == Outcome::WriteFailed
        || (outcome == Outcome::Converted && files.cutToWritten && ftruncate(out.get(), written) != 0);
    bool closed = true;
    if (files.out) {
        closed = files.out.Close();
        files.in.Close();
    } else {
        closed = files.in.Close();
    }
    writeFailed = writeFailed || !closed;

    if (readFailed) {
        printf("Failed to read '%s'.\n", inPath);
    }
    if (writeFailed) {
        printf("Failed to write '%s'.\n", outPath);
    }
    // A run stopped part way leaves a file that is converted up to a point: running quarnel again
    // on it would convert that part twice. When closing reports an error after a write, which
    // written bytes reached the file is not known, and no point is claimed.
    if (files.inPlace && outcome != Outcome::Converted && (closed || !progress.wroteAny)) {
        printf("bytes before offset %lld are converted\n", static_cast<long long>(progress.converted));
    }
    return readFailed || writeFailed ? 1 : 0;
}
