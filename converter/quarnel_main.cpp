// quarnel: converts a text file from the system's ANSI code page to its OEM code page.

#include "ConvertChar.h"
#include "SystemCodePages.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough that system calls vanish from the profile, small enough that two of them keep the
// process far below its memory budget whatever the file size.
constexpr std::size_t kStreamBufferSize = 1 << 20;
char readBuffer[kStreamBufferSize];
char writeBuffer[kStreamBufferSize];

bool SameFile(FILE* a, FILE* b)
{
    struct stat sa { };
    struct stat sb { };
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsRegularFile(FILE* f)
{
    struct stat st { };
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Flushes and closes the write stream. A second, longer file is cut to what was written so that it
// holds nothing but the converted text; in place the length never changes.
bool FinishWriting(FILE* out, bool cutToWritten)
{
    bool ok = ferror(out) == 0 && fflush(out) == 0;
    if (ok && cutToWritten) {
        const off_t written = ftello(out);
        ok = written >= 0 && ftruncate(fileno(out), written) == 0;
    }
    return (fclose(out) == 0) && ok;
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

    const bool inPlace = argc == 2;
    const char* inPath = argv[1];
    const char* outPath = inPlace ? argv[1] : argv[2];

    FILE* in = fopen(inPath, "rb");
    if (in == nullptr) {
        printf("Failed to open '%s'.\n", inPath);
        return 1;
    }
    // "r+b" first: it neither creates nor truncates, so naming the input twice converts in place.
    FILE* out = fopen(outPath, "r+b");
    if (out == nullptr && !inPlace) {
        out = fopen(outPath, "wb");
    }
    if (out == nullptr) {
        printf("Failed to open '%s'.\n", outPath);
        fclose(in);
        return 1;
    }

    setvbuf(in, readBuffer, _IOFBF, sizeof readBuffer);
    setvbuf(out, writeBuffer, _IOFBF, sizeof writeBuffer);
    posix_fadvise(fileno(in), 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool cutToWritten = !inPlace && !SameFile(in, out) && IsRegularFile(out);

    // Two independent streams even in place: the writer never passes the reader since every byte
    // read yields exactly one byte written, and the reader's buffer is always ahead of the writer.
    bool writeFailed = false;
    for (;;) {
        const int c = getc_unlocked(in);
        if (c == EOF) {
            break;
        }
        if (putc_unlocked(quarnel::ConvertChar(static_cast<unsigned char>(c)), out) == EOF) {
            writeFailed = true;
            break;
        }
    }

    // A read error ends the loop just like the end of the file; without this check a half
    // converted file would be reported as converted.
    bool readFailed = ferror(in) != 0;
    readFailed = fclose(in) != 0 || readFailed;
    writeFailed = !FinishWriting(out, cutToWritten && !writeFailed) || writeFailed;

    if (readFailed) {
        printf("Failed to read '%s'.\n", inPath);
    }
    if (writeFailed) {
        printf("Failed to write '%s'.\n", outPath);
    }
    return readFailed || writeFailed ? 1 : 0;
}
