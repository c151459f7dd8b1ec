// quarnel: converts a text file from the system's ANSI code page to its OEM code page.

#include "ConvertChar.h"
#include "SystemCodePages.h"

#include <cerrno>
#include <clocale>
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

bool WriteAll(int fd, const unsigned char* bytes, std::size_t count, bool atOffset, off_t offset)
{
    while (count > 0) {
        const ssize_t put = atOffset ? pwrite(fd, bytes, count, offset) : write(fd, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// Every chunk is read before any of it is written back, and exactly as many bytes go out as came
// in, so in place the writer never passes the reader and the file keeps its length.
Outcome Convert(int in, int out, bool inPlace, off_t& written)
{
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t got = inPlace ? pread(in, chunk, sizeof chunk, written) : read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Outcome::ReadFailed;
        }
        if (got == 0) {
            return Outcome::Converted;
        }
        for (ssize_t i = 0; i < got; ++i) {
            chunk[i] = quarnel::ConvertChar(chunk[i]);
        }
        if (!WriteAll(out, chunk, static_cast<std::size_t>(got), inPlace, written)) {
            return Outcome::WriteFailed;
        }
        written += got;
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
    const Outcome outcome = Convert(files.in.get(), out.get(), files.inPlace, written);
    const bool readFailed = outcome == Outcome::ReadFailed;
    // After a failure the outfile keeps whatever lay beyond the bytes written.
    bool writeFailed = outcome == Outcome::WriteFailed
        || (outcome == Outcome::Converted && files.cutToWritten && ftruncate(out.get(), written) != 0);
    if (files.out) {
        writeFailed = !files.out.Close() || writeFailed;
        files.in.Close();
    } else {
        writeFailed = !files.in.Close() || writeFailed;
    }

    if (readFailed) {
        printf("Failed to read '%s'.\n", inPath);
    }
    if (writeFailed) {
        printf("Failed to write '%s'.\n", outPath);
    }
    return readFailed || writeFailed ? 1 : 0;
}
