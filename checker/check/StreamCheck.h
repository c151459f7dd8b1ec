#pragma once

#include "FileFacts.h"
#include "FileIdentity.h"
#include "FormatCheck.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Opaque stand-in for libFLAC's decoder type, so that nothing outside this
// folder sees the library's headers.
struct FlacDecoderHandle;
class IFileReader;
class IReadGate;
class CMd5Beside;
class CSha256Hash;
class COggFlacPackets;

// Judges one FLAC file at a time, one audio frame per Step(), so the caller
// regains control between frames. One instance serves a whole run: its decoder
// is created once and re-initialised for every file.
class CStreamCheck {
public:
    // Bytes read from the file at a time: few calls for network and spinning
    // disks, yet small enough that the read gate is asked every few milliseconds
    // while the library searches junk for a frame.
    static constexpr size_t kReadChunk = 256 * 1024;

    CStreamCheck();
    virtual ~CStreamCheck();
    CStreamCheck(const CStreamCheck&) = delete;
    CStreamCheck& operator=(const CStreamCheck&) = delete;

    // 1 when the file is open and its metadata read. 0 when it failed, with
    // Error() set, or when the read gate stopped it first (Stopped()). Only a
    // regular file is opened; anything else fails as an unreadable file does.
    int Open(std::string path);
    // Open in two steps, so that a caller may look at the file before any of
    // it is read: OpenFile opens it (1, or 0 with Error() set), and
    // BeginDecoding reads its metadata (as Open), or EndUndecoded lets it go.
    int OpenFile(std::string path);
    int BeginDecoding();
    void EndUndecoded();
    // Block size of the frame just decoded; 0 once the end of the stream was
    // reached and the audio verified; -1 when the file failed (Error() set) or
    // the read gate stopped it (Stopped()).
    int Step();
    void Reset();

    // Strict mode checks each file against the FLAC format too (RFC 9639),
    // in the same pass: the first rule a stream breaks fails it, by name. Set
    // between files; off by default.
    void SetStrict(bool strict) { m_bStrict = strict; }
    // The files opened from now on have the MD5 of their audio computed on a
    // thread of its own, fed with the decoded frames, while the decoder goes
    // on; the verdict is the library's own. For a run with a core to spare.
    void SetMd5Beside(bool beside) { m_bMd5Beside = beside; }
    // The current file's MD5 is computed beside the decoder.
    bool Md5Beside() const { return m_file.md5Beside; }
    // The verdict of a file that passed: "OK", or in strict mode
    // "OK_UNVERIFIED" when its stream states no MD5 signature to check.
    const char* PassedText() const;
    // The current file's STREAMINFO states an MD5 signature of its audio.
    bool Md5Stated() const { return m_file.md5Stated; }
    // STREAMINFO's MD5 signature; all zero when unstated or not yet read.
    const std::array<uint8_t, 16>& Signature() const { return m_file.signature; }

    // The files opened from now on have a SHA-256 of all their bytes, taken as
    // they are read for the decoder, for the fixity record. Set between files;
    // off by default, so that a check that keeps no record pays nothing.
    void SetHashBytes(bool hash) { m_bHashBytes = hash; }
    // After a verdict: reads what the decoder left of the file, as a failed
    // file stops decoding at its error, so that the digest covers every byte,
    // then closes the file. False when the read gate stopped it: the file then
    // has no digest. Call under the same read gate as the decoding.
    bool CompleteHash();
    // Reads the whole file just opened for its SHA-256 alone, through the read
    // gate, and makes it ready to be read again from its start for decoding
    // (BeginDecoding), or let go (EndUndecoded). None when a read failed or
    // the gate stopped it (Stopped()).
    std::optional<std::array<uint8_t, 32>> HashWhole();
    // The open file's size and modification time are still those it was
    // opened with.
    bool UnchangedSinceOpened() const;
    // Names the verdict rules: it changes whenever a verdict of the same bytes
    // could change (this program's rules, the decoding library's version), so
    // that a verdict recorded under other rules is never carried over.
    static std::string RulesVersion();

    // The SHA-256 of every byte of the file; none without SetHashBytes, before
    // CompleteHash, or when a read failed.
    const std::optional<std::array<uint8_t, 32>>& Sha256() const { return m_file.sha256; }
    // Device, inode, size and modification time of the file, from the fstat
    // that opened it; none when it could not be opened.
    const std::optional<FileIdentity>& Identity() const { return m_file.identity; }

    // Asked before every read from the file; null reads without asking. The
    // gate must stay alive while Open and Step may be called with it.
    void SetReadGate(IReadGate* gate) { m_gate = gate; }

    // Reads the files' bytes; null reads with the system's calls. The reader
    // must stay alive while files are checked with it.
    void SetFileReader(IFileReader* reader) { m_reader = reader; }
    // Makes the open file's reads come from its medium, not from the page
    // cache, for a second read of a failed file: O_DIRECT where the file
    // system takes it, which passes the cache by; elsewhere
    // posix_fadvise(POSIX_FADV_DONTNEED), which drops the file's cached pages
    // but those that are mapped or not yet written.
    void ReadPastCache();
    // Two reads of the file disagreed, in its bytes or in their verdict:
    // the file fails for its reading, not for its content, and its digest
    // is of no read in particular.
    static constexpr const char* kUnstableRead
        = "ERROR_UNSTABLE_READ (two reads differ: suspect the disk, cable or memory)";
    void MarkUnstableRead();
    // A second read confirmed the failure: the verdict is given as the first
    // read found it, placed as it was then.
    void RestoreVerdict(const FileFacts& first);

    // From STREAMINFO; 0 when the stream does not state it.
    uint64_t TotalSamples() const { return m_file.totalSamples; }
    // Samples per channel of all frames delivered so far.
    int64_t SamplesDone() const { return m_file.samplesDone; }
    // The error text of the current file; empty while nothing has gone wrong.
    const std::string& Error() const { return m_file.error; }
    // The error text lacks its position only because this decoder instance has
    // not parsed a frame yet, in this file or any before it.
    bool PositionUnknown() const { return m_file.positionUnknown; }
    // Where the error text places the error: the samples decoded before it, at
    // ErrorSampleRate(). Empty when the text names no place.
    std::optional<int64_t> ErrorSample() const { return m_file.errorSample; }
    uint32_t ErrorSampleRate() const { return m_file.errorSampleRate; }
    // The read gate refused a read: the file has no verdict.
    bool Stopped() const { return m_file.stopped; }
    // Why Open could not open the file: the errno of the failure, or
    // kNotRegularFile; 0 when it was opened or was never tried.
    static constexpr int kNotRegularFile = -1;
    int OpenError() const { return m_file.openError; }
    // Bytes read from the current file so far.
    uint64_t BytesRead() const { return m_file.bytesRead; }
    // The current file's length when it was opened; 0 when it could not be.
    uint64_t FileSize() const { return m_file.fileSize; }

    // Everything known of the current file, once it is judged (or stopped).
    FileFacts Facts() const;

    // Non-zero once this decoder instance has parsed a frame, in any file.
    uint32_t DecoderSampleRate() const;
    // " @ Xm Ys", the suffix of an error text.
    static std::string PositionText(int64_t seconds);

private:
    // The decoder callbacks (ReadCallback, WriteCallback, ...) live beside the
    // library in the source file; they only record.
    friend struct StreamCheckCallbacks;

    // Everything known of the file being checked. Reset starts it afresh as a
    // whole, so no field can be left over from the file before.
    struct FileState {
        int fd = -1;       // the file, owned while it is checked
        int openError = 0; // see OpenError
        bool open = false; // the decoder is initialised on the file and not yet finished
        uint64_t totalSamples = 0;
        int64_t samplesDone = 0;
        int32_t lastBlockSize = 0; // last frame's block size, or Step's own verdict
        std::string error;
        bool errorSeen = false;        // the decoder reported a decoding error
        bool errorBeforeAudio = false; // the decoder reported an error before the first frame
        bool ogg = false;              // the stream is carried in Ogg pages
        // The input ended while the decoder was reading a frame: the file
        // was cut inside it. The library then ends the stream without a report.
        bool endedInFrame = false;
        bool inputEndTold = false;    // the end of the input has been looked at
        bool errorAtInputEnd = false; // the decoder's report came once the input had ended
        // The number in the header of the frame just delivered: its first
        // sample, or, where the library could not tell that, its frame number.
        bool lastNumberIsSample = false;
        uint64_t lastNumber = 0;
        uint64_t framesDelivered = 0;
        uint64_t numberBase = 0;      // the first frame's number
        bool numberingBroken = false; // a frame did not count on from the one before
        bool positionUnknown = false;
        std::optional<int64_t> errorSample; // where the position in error stands
        uint32_t errorSampleRate = 0;
        bool streamInfoSeen = false;         // the file had a STREAMINFO block of its own
        bool md5Stated = false;              // its STREAMINFO carries an MD5 signature to verify against
        std::array<uint8_t, 16> signature{}; // STREAMINFO's, checked here when md5Beside
        bool md5Beside = false;              // the MD5 is computed by m_md5, not by the library
        bool stopped = false;
        size_t bufferBegin = 0;  // next byte of m_buffer to hand to the decoder
        size_t bufferEnd = 0;    // end of the bytes read into m_buffer
        bool inputEnded = false; // a read found the end of the file
        bool readying = true;    // no byte read yet: the descriptor is still as opened
        uint64_t bytesRead = 0;
        uint64_t fileSize = 0;
        uint64_t bytesHanded = 0; // file offset of the next byte the decoder gets
        std::optional<FileIdentity> identity;
        bool hashing = false;    // every byte read goes through m_sha
        bool readFailed = false; // a read from the file failed: no digest
        int readErrno = 0;       // why it failed
        uint64_t readAt = 0;     // file offset of the next read
        bool unstableRead = false;
        bool direct = false; // read with O_DIRECT
        std::optional<std::array<uint8_t, 32>> sha256;
    };

    void SetStateText();
    void AppendPosition();
    void AppendPosition(int64_t sample);
    int FailWithFinding(const FormatFinding& finding);
    enum class MetadataRead { Read, Finding, DecoderFailed };
    MetadataRead ReadMetadata();
    // The format check is told of bytes and frames: in strict mode all of
    // them, otherwise until the rules of a readable stream are settled.
    bool FormatWatched() const { return m_bStrict || !m_format.Done(); }
    int StepFrame();
    void CountFrame(int64_t samplesBefore);
    std::optional<int> ContainerVerdict(bool atEnd);
    void InputEnded(int decoderState);
    bool JunkExcused(bool md5Failed) const;
    int FinishAtEndOfStream();
    bool Md5Failed(bool libraryMd5Matches);
    bool FinishDecoder();
    bool FillBuffer();
    size_t HandOver(uint8_t* to, size_t room);
    void CloseFile();

    FileState m_file;
    FlacDecoderHandle* m_decoder = nullptr;
    // kReadChunk bytes, reused for every file; aligned to a page, as reads
    // past the cache (O_DIRECT) want.
    struct AlignedDelete {
        void operator()(uint8_t* bytes) const;
    };
    std::unique_ptr<uint8_t[], AlignedDelete> m_buffer;
    IReadGate* m_gate = nullptr;
    IFileReader* m_reader = nullptr;
    bool m_bStrict = false;
    bool m_bMd5Beside = false;
    bool m_bHashBytes = false;
    std::unique_ptr<CSha256Hash> m_sha;     // made for the first file hashed
    std::unique_ptr<CMd5Beside> m_md5;      // made for the first file that has its MD5 computed beside
    std::unique_ptr<COggFlacPackets> m_ogg; // made for the first Ogg file
    std::function<void(const uint8_t*, size_t)> m_formatSink; // feeds m_format what Ogg pages carry
    CFormatCheck m_format; // every rule in strict mode, else those of a readable stream
};
