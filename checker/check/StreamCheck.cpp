#include "StreamCheck.h"

#include "FileReader.h"
#include "Md5Beside.h"
#include "OggFlacPackets.h"
#include "OpenAnyLength.h"
#include "ReadGate.h"
#include "Sha256Hash.h"
#include "VerdictRules.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FLAC__StreamDecoder* Decoder(FlacDecoderHandle* handle)
{
    return reinterpret_cast<FLAC__StreamDecoder*>(handle);
}

// The states in which the decoder can go on decoding.
bool IsDecoding(int state)
{
    return state == FLAC__STREAM_DECODER_SEARCH_FOR_METADATA || state == FLAC__STREAM_DECODER_READ_METADATA
        || state == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || state == FLAC__STREAM_DECODER_READ_FRAME;
}

// "ERROR_" and the library's own name of the status, without its common prefix,
// so statuses added by later library versions are named too.
std::string ErrorStatusText(FLAC__StreamDecoderErrorStatus status)
{
    static constexpr char prefix[] = "FLAC__STREAM_DECODER_ERROR_STATUS_";
    const char* name = FLAC__StreamDecoderErrorStatusString[status];
    if (std::strncmp(name, prefix, sizeof prefix - 1) == 0)
        name += sizeof prefix - 1;
    return std::string("ERROR_") + name;
}

// A page: what reads with O_DIRECT want of their buffer on Linux.
constexpr size_t kBufferAlignment = 4096;

const char* OpeningFailedText()
{
    return FLAC__StreamDecoderInitStatusString[FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE];
}

// A descriptor for a regular file, or -1. A FIFO would block the open and every
// read, and a device such as /dev/zero never ends: opened without blocking and
// judged by the descriptor itself, so the path cannot change in between.
// `identity` is the file's, from the same fstat.
int OpenRegularFile(const std::string& path, int& failure, FileIdentity& identity)
{
    const int fd = OpenAnyLength(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        failure = errno;
        return -1;
    }
    struct stat info { };
    const bool stated = fstat(fd, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode)) {
        failure = stated ? CStreamCheck::kNotRegularFile : errno;
        close(fd);
        return -1;
    }
    identity = IdentityOf(info);
    return fd;
}

// Before a descriptor's first read, not at its open: a file passed unread
// (the record vouches for it) costs an open, an fstat and a close alone.
void ReadyToRead(int fd)
{
    // Non-blocking was for the open alone; a network file system could
    // otherwise answer a read with EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

} // namespace

struct StreamCheckCallbacks {
    static FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder* decoder, FLAC__byte buffer[],
                                                      size_t* bytes, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        if (self->m_file.bufferBegin == self->m_file.bufferEnd && !self->FillBuffer()) {
            *bytes = 0;
            // A read error aborts as the library's own file reader does; the
            // decoder's state name then tells of it.
            if (!self->m_file.inputEnded)
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            self->InputEnded(FLAC__stream_decoder_get_state(decoder));
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        *bytes = self->HandOver(buffer, *bytes);
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderTellStatus TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = static_cast<CStreamCheck*>(client)->m_file.bytesHanded;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__bool EofCallback(const FLAC__StreamDecoder* decoder, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        const bool ended = self->m_file.inputEnded && self->m_file.bufferBegin == self->m_file.bufferEnd;
        if (ended)
            self->InputEnded(FLAC__stream_decoder_get_state(decoder));
        return ended;
    }

    static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[], void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        // Every frame delivered, as the library hashes every frame it delivers
        // when it checks the MD5 itself.
        if (self->m_file.md5Beside)
            self->m_md5->Add(buffer, frame->header.channels, frame->header.blocksize, frame->header.bits_per_sample);
        self->m_file.lastBlockSize = static_cast<int32_t>(frame->header.blocksize);
        self->m_file.samplesDone += frame->header.blocksize;
        self->m_file.lastNumberIsSample = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER;
        self->m_file.lastNumber
            = self->m_file.lastNumberIsSample ? frame->header.number.sample_number : frame->header.number.frame_number;
        // In Ogg a frame is a packet; its end is counted in the native form
        // the format check is fed.
        const uint64_t packetEnd = self->m_file.ogg ? self->m_ogg->NextFrameEnd() : 0;
        if (!self->m_file.errorSeen && self->FormatWatched()) {
            // Here the decoder has read the whole frame, CRC footer included:
            // its position is the frame's end.
            FLAC__uint64 end = packetEnd;
            if (!self->m_file.ogg && !FLAC__stream_decoder_get_decode_position(decoder, &end))
                end = 0;
            self->m_format.FrameDelivered({end, frame->header.blocksize, frame->header.sample_rate,
                                           frame->header.channels, frame->header.bits_per_sample});
        }
        // After a reported error, the next delivered frame stops the decoder so
        // that Step fails with the text already recorded.
        return self->m_file.errorSeen ? FLAC__STREAM_DECODER_WRITE_STATUS_ABORT
                                      : FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        self->m_file.streamInfoSeen = true;
        self->m_file.totalSamples = info.total_samples;
        static constexpr FLAC__byte noSignature[16] = {};
        self->m_file.md5Stated = std::memcmp(info.md5sum, noSignature, sizeof noSignature) != 0;
        std::memcpy(self->m_file.signature.data(), info.md5sum, self->m_file.signature.size());
    }

    static void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        // The first report names the damage; the library follows a bad frame
        // with lost-sync reports while it resynchronises, which must not hide it.
        if (self->m_file.errorSeen)
            return;
        self->m_file.error = ErrorStatusText(status);
        self->m_file.errorAtInputEnd = self->m_file.inputEnded;
        self->m_file.positionUnknown = false;
        self->AppendPosition();
        self->m_file.errorSeen = true;
    }
};

CStreamCheck::CStreamCheck()
    : m_decoder(reinterpret_cast<FlacDecoderHandle*>(FLAC__stream_decoder_new()))
    , m_buffer(static_cast<uint8_t*>(::operator new[](kReadChunk, std::align_val_t{kBufferAlignment})))
    , m_formatSink([this](const uint8_t* data, size_t size) { m_format.Feed(data, size); })
{
}

CStreamCheck::~CStreamCheck()
{
    Reset();
    if (m_decoder)
        FLAC__stream_decoder_delete(Decoder(m_decoder));
}

int CStreamCheck::Open(std::string path)
{
    return OpenFile(std::move(path)) && BeginDecoding();
}

int CStreamCheck::OpenFile(std::string path)
{
    Reset();
    if (!m_decoder) {
        // The library could not allocate its decoder when this check was made.
        m_file.error = FLAC__StreamDecoderStateString[FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR];
        return 0;
    }

    FileIdentity identity;
    m_file.fd = OpenRegularFile(path, m_file.openError, identity);
    if (m_file.fd < 0) {
        m_file.error = OpeningFailedText();
        return 0;
    }
    m_file.identity = identity;
    m_file.fileSize = static_cast<uint64_t>(identity.size);
    if (m_bHashBytes) {
        if (!m_sha)
            m_sha = std::make_unique<CSha256Hash>();
        m_sha->Begin();
        m_file.hashing = m_sha->Usable();
    }
    return 1;
}

void CStreamCheck::EndUndecoded()
{
    m_file.hashing = false;
    CloseFile();
}

int CStreamCheck::BeginDecoding()
{
    if (m_bMd5Beside) {
        if (!m_md5)
            m_md5 = std::make_unique<CMd5Beside>();
        m_file.md5Beside = m_md5->Usable();
        if (m_file.md5Beside)
            m_md5->Begin();
    }

    // The container is told by the file's first bytes, whatever its name.
    if (m_file.bufferBegin == m_file.bufferEnd && !FillBuffer() && m_file.stopped)
        return 0;
    m_file.ogg
        = COggFlacPackets::Recognised(m_buffer.get() + m_file.bufferBegin, m_file.bufferEnd - m_file.bufferBegin);
    if (m_file.ogg) {
        if (!m_ogg)
            m_ogg = std::make_unique<COggFlacPackets>();
        m_ogg->Reset();
    }

    FLAC__StreamDecoder* decoder = Decoder(m_decoder);
    FLAC__stream_decoder_set_metadata_ignore_all(decoder);
    FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_STREAMINFO);
    FLAC__stream_decoder_set_md5_checking(decoder, !m_file.md5Beside);

    // No seek and length callbacks: the check reads straight through.
    const auto init = m_file.ogg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
    const FLAC__StreamDecoderInitStatus status
        = init(decoder, StreamCheckCallbacks::ReadCallback, nullptr, StreamCheckCallbacks::TellCallback, nullptr,
               StreamCheckCallbacks::EofCallback, StreamCheckCallbacks::WriteCallback,
               StreamCheckCallbacks::MetadataCallback, StreamCheckCallbacks::ErrorCallback, this);
    m_file.open = true;
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        if (m_file.error.empty())
            m_file.error = FLAC__StreamDecoderInitStatusString[status];
        FinishDecoder();
        return 0;
    }

    switch (ReadMetadata()) {
    case MetadataRead::Read:
        // A report so far came before any audio: no junk after intact audio.
        m_file.errorBeforeAudio = m_file.errorSeen;
        return 1;
    case MetadataRead::Finding:
        return 0;
    case MetadataRead::DecoderFailed:
        break;
    }
    if (!m_file.stopped) {
        // A finding in the metadata names the cause of a decoder that failed
        // inside it, such as a block length that runs past the end.
        const std::optional<FormatFinding> finding = m_file.inputEnded ? m_format.ReviewEnd() : std::nullopt;
        if (finding)
            FailWithFinding(*finding);
        else
            SetStateText();
    }
    FinishDecoder();
    return 0;
}

// The metadata one block at a time, each judged before the next is read, so
// that only one block's body is ever held.
CStreamCheck::MetadataRead CStreamCheck::ReadMetadata()
{
    FLAC__StreamDecoder* decoder = Decoder(m_decoder);
    for (;;) {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        if (state != FLAC__STREAM_DECODER_SEARCH_FOR_METADATA && state != FLAC__STREAM_DECODER_READ_METADATA)
            return IsDecoding(state) ? MetadataRead::Read : MetadataRead::DecoderFailed;
        // The library can fail a block it cannot read, such as a STREAMINFO of
        // the wrong length, and stay in a reading state without a report.
        const bool read = FLAC__stream_decoder_process_single(decoder);
        if (m_file.stopped)
            continue;
        // Reviewed even after a decoder report, which outranks the finding,
        // so that each block is let go once read.
        if (const std::optional<FormatFinding> finding = m_format.Review(); finding && !m_file.errorSeen) {
            FailWithFinding(*finding);
            FinishDecoder();
            return MetadataRead::Finding;
        }
        if (!read)
            return MetadataRead::DecoderFailed;
    }
}

int CStreamCheck::Step()
{
    const int r = StepFrame();
    // A failed or stopped file needs no digest: the hasher lets its frames go.
    if (r < 0 && m_file.md5Beside)
        m_md5->Drop();
    return r;
}

int CStreamCheck::StepFrame()
{
    FLAC__StreamDecoder* decoder = Decoder(m_decoder);
    for (;;) {
        const int64_t samplesBefore = m_file.samplesDone;
        const bool decoded = FLAC__stream_decoder_process_single(decoder);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        if (decoded && IsDecoding(state)) {
            const bool delivered = m_file.samplesDone != samplesBefore;
            if (delivered)
                CountFrame(samplesBefore);
            // Damage to the pages before this frame outranks what the frame
            // says, as a decoder's report does.
            if (const std::optional<int> verdict = ContainerVerdict(false))
                return *verdict;
            // A decoder report about this frame or before it outranks what the
            // frame itself says: the file then fails with the report.
            if (!m_file.errorSeen && FormatWatched()) {
                if (const std::optional<FormatFinding> finding = m_format.Review())
                    return FailWithFinding(*finding);
            }
            // A call that only skipped metadata or junk delivers no frame; only
            // the end of the stream may report a finished file.
            if (delivered)
                return m_file.lastBlockSize;
            continue;
        }
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
            return FinishAtEndOfStream();
        m_file.lastBlockSize = -1;
        if (!m_file.stopped)
            SetStateText();
        return -1;
    }
}

// Whether the frame just delivered counts on from the ones before it, by the
// number in its header: a lost, repeated or swapped frame breaks the count.
// Kept in every mode, for the judgement of junk at the end.
void CStreamCheck::CountFrame(int64_t samplesBefore)
{
    const uint64_t count = m_file.lastNumberIsSample ? static_cast<uint64_t>(samplesBefore) : m_file.framesDelivered;
    // A stream of bare frames was joined at some frame and counts on from it.
    if (m_file.framesDelivered == 0)
        m_file.numberBase = m_file.streamInfoSeen ? 0 : m_file.lastNumber - count;
    if (m_file.lastNumber != m_file.numberBase + count)
        m_file.numberingBroken = true;
    ++m_file.framesDelivered;
}

// Damage of the Ogg pages that the decoder passed over, once the decoding has
// reached it, or at the latest at the end of the stream: the file fails
// there, as it would at lost sync in a native stream.
std::optional<int> CStreamCheck::ContainerVerdict(bool atEnd)
{
    if (!m_file.ogg || m_file.errorSeen)
        return std::nullopt;
    const std::optional<COggFlacPackets::Damage>& damage = m_ogg->FirstDamage();
    if (!damage || damage->kind == COggFlacPackets::Damage::Kind::Cut)
        return std::nullopt;
    // The frames up to the damage are those the intact pages carried; the
    // frame that takes the audio past them came after it.
    const auto before = static_cast<int64_t>(std::min<uint64_t>(damage->samplesBefore, INT64_MAX));
    if (!atEnd && m_file.samplesDone <= before)
        return std::nullopt;
    m_file.lastBlockSize = -1;
    m_file.error = damage->kind == COggFlacPackets::Damage::Kind::Page ? "ERROR_LOST_SYNC" : "ERROR_OGG_SECOND_STREAM";
    m_file.errorSample.reset();
    m_file.positionUnknown = false;
    AppendPosition(std::min(before, m_file.samplesDone));
    return -1;
}

// Called from the read and end-of-file callbacks: only records.
void CStreamCheck::InputEnded(int decoderState)
{
    if (m_file.inputEndTold)
        return;
    m_file.inputEndTold = true;
    if (!m_file.ogg) {
        m_file.endedInFrame = decoderState == FLAC__STREAM_DECODER_READ_FRAME;
        return;
    }
    // The decoder reads Ogg ahead of its frames and is never given part of a
    // packet: the pages themselves tell whether the stream was cut.
    m_ogg->End();
    const std::optional<COggFlacPackets::Damage>& damage = m_ogg->FirstDamage();
    m_file.endedInFrame = damage && damage->kind == COggFlacPackets::Damage::Kind::Cut;
}

// Junk after the last frame leaves the audio intact only where that can be
// shown: the MD5 signature verifies it, or, without one, the frames count on
// without a gap or a repeat and hold exactly the samples STREAMINFO states.
// A stream of unstated length without a signature cannot show it: its last
// frame may be what became the junk.
bool CStreamCheck::JunkExcused(bool md5Failed) const
{
    if (m_file.samplesDone == 0 || !m_file.streamInfoSeen)
        return false;
    const bool lengthMet = static_cast<uint64_t>(m_file.samplesDone) == m_file.totalSamples;
    if (m_file.md5Stated)
        return !md5Failed && (lengthMet || m_file.totalSamples == 0);
    return lengthMet && !m_file.numberingBroken;
}

// The one place where a stream that reached its end is judged.
int CStreamCheck::FinishAtEndOfStream()
{
    const bool md5Failed = Md5Failed(FinishDecoder());
    m_file.lastBlockSize = 0;
    m_file.positionUnknown = false;
    if (m_file.errorBeforeAudio) {
        // Junk in front of a stream without audio: no frame came to fail with
        // the report, and no audio makes it junk after the end.
        m_file.lastBlockSize = -1;
        return -1;
    }
    // Without strict mode, the rules of a readable stream are settled before
    // anything about its audio; in a stream without frames, only here.
    if (!m_bStrict) {
        if (const std::optional<FormatFinding> finding = m_format.ReviewEnd())
            return FailWithFinding(*finding);
    }
    const auto fail = [this] {
        m_file.lastBlockSize = -1;
        m_file.errorSample.reset();
        return -1;
    };
    // The input ended inside a frame: the stream was cut, unless its verified
    // audio shows that what was cut was only junk that looked like a frame.
    // A report before it, of junk or a bad header, names the damage first;
    // one that the end of the input itself set off does not.
    if (m_file.endedInFrame && !(m_file.md5Stated && JunkExcused(md5Failed))) {
        if (m_file.errorSeen && !m_file.errorAtInputEnd)
            return m_file.lastBlockSize = -1;
        m_file.error = FLAC__StreamDecoderStateString[FLAC__STREAM_DECODER_END_OF_STREAM];
        return fail();
    }
    if (const std::optional<int> verdict = ContainerVerdict(true))
        return *verdict;
    if (md5Failed) {
        m_file.error = "ERROR_MD5_CHECK";
        return fail();
    }
    if (m_file.totalSamples != 0 && static_cast<uint64_t>(m_file.samplesDone) < m_file.totalSamples) {
        // Without a signature the MD5 verdict passes a stream cut at a frame's
        // end; the stated length still shows that audio is missing.
        m_file.error = "ERROR_TRUNCATED";
        fail();
        AppendPosition();
        return -1;
    }
    // Bytes after the last Ogg page are junk after the end, let off as in a
    // native stream, where the decoder reports them.
    if (m_file.ogg && m_ogg->JunkAfterLastPage() && !m_file.errorSeen && !JunkExcused(md5Failed)) {
        m_file.error = "ERROR_LOST_SYNC";
        fail();
        AppendPosition();
        return -1;
    }
    if (m_file.errorSeen && !JunkExcused(md5Failed)) {
        // Nothing shows that what the decoder passed over after its report
        // was only junk: the report stands.
        m_file.lastBlockSize = -1;
        return -1;
    }
    // Intact audio, and at most junk after it that does not count.
    m_file.error.clear();
    m_file.errorSample.reset();
    m_file.positionUnknown = false;
    // The stream's end settles the last rules: only a stream that passed
    // every other check gets this far.
    if (m_bStrict) {
        if (const std::optional<FormatFinding> finding = m_format.ReviewEnd())
            FailWithFinding(*finding);
    }
    return m_file.lastBlockSize;
}

// The MD5 verdict of a stream that reached its end, the library's or, when the
// audio was hashed beside the decoder, the same rule applied to that digest.
bool CStreamCheck::Md5Failed(bool libraryMd5Matches)
{
    // Without a STREAMINFO of its own the stream has no signature, and the
    // library would compare the audio with one kept from an earlier file: such
    // a stream is judged by its frames alone.
    if (!m_file.streamInfoSeen)
        return false;
    if (!m_file.md5Beside)
        return !libraryMd5Matches;
    // The library does not check an all-zero signature.
    if (!m_file.md5Stated) {
        m_md5->Drop();
        return false;
    }
    return m_md5->Finish() != m_file.signature;
}

// Fails the file with a finding, placed at its frame like a decoder's report.
int CStreamCheck::FailWithFinding(const FormatFinding& finding)
{
    m_file.lastBlockSize = -1;
    m_file.error = finding.name;
    m_file.errorSample.reset();
    m_file.positionUnknown = false;
    const uint32_t rate = DecoderSampleRate();
    if (finding.sample && rate != 0) {
        m_file.error += PositionText(*finding.sample / static_cast<int64_t>(rate));
        m_file.errorSample = *finding.sample;
        m_file.errorSampleRate = rate;
    }
    return -1;
}

FileFacts CStreamCheck::Facts() const
{
    FileFacts facts;
    facts.error = m_file.error;
    facts.positionUnknown = m_file.positionUnknown;
    facts.decoderPrimed = DecoderSampleRate() != 0;
    facts.md5Stated = m_file.md5Stated;
    facts.md5Beside = m_file.md5Beside;
    facts.openError = m_file.openError;
    facts.samplesDecoded = m_file.samplesDone;
    facts.errorSample = m_file.errorSample;
    facts.sampleRate = m_file.errorSampleRate;
    facts.identity = m_file.identity;
    facts.sha256 = m_file.sha256;
    facts.md5Signature = m_file.signature;
    facts.bytesRead = m_file.bytesRead;
    facts.unstableRead = m_file.unstableRead;
    return facts;
}

const char* CStreamCheck::PassedText() const
{
    return m_bStrict && !m_file.md5Stated ? "OK_UNVERIFIED" : "OK";
}

void CStreamCheck::Reset()
{
    if (m_file.open)
        FinishDecoder();
    if (m_file.md5Beside)
        m_md5->Drop();
    CloseFile();
    m_file = {};
    m_format.Reset(m_bStrict ? CFormatCheck::Rules::All : CFormatCheck::Rules::Readable);
}

// Finishes the decoder and closes the file; returns the library's MD5 verdict.
bool CStreamCheck::FinishDecoder()
{
    const bool md5Matches = FLAC__stream_decoder_finish(Decoder(m_decoder));
    m_file.open = false;
    // A file being hashed stays open for the rest of its bytes (CompleteHash).
    if (!m_file.hashing)
        CloseFile();
    return md5Matches;
}

void CStreamCheck::CloseFile()
{
    if (m_file.fd >= 0) {
        close(m_file.fd);
        m_file.fd = -1;
    }
}

std::optional<std::array<uint8_t, 32>> CStreamCheck::HashWhole()
{
    if (!m_sha)
        m_sha = std::make_unique<CSha256Hash>();
    if (!m_sha->Usable())
        return std::nullopt;
    m_sha->Begin();
    const bool wasHashing = m_file.hashing;
    m_file.hashing = true;
    while (FillBuffer())
        m_file.bufferBegin = m_file.bufferEnd;
    std::optional<std::array<uint8_t, 32>> digest;
    if (!m_file.stopped && !m_file.readFailed)
        digest = m_sha->Finish();
    // As just opened, for a second read that decodes.
    m_file.hashing = wasHashing;
    if (m_file.hashing)
        m_sha->Begin();
    m_file.bufferBegin = m_file.bufferEnd = 0;
    m_file.inputEnded = false;
    // A file that cannot be read from its start again fails as a read that failed.
    m_file.readFailed = lseek(m_file.fd, 0, SEEK_SET) != 0;
    m_file.readAt = 0;
    return digest;
}

bool CStreamCheck::UnchangedSinceOpened() const
{
    struct stat info { };
    if (m_file.fd < 0 || fstat(m_file.fd, &info) != 0 || !m_file.identity)
        return false;
    const FileIdentity now = IdentityOf(info);
    return now.size == m_file.identity->size && now.mtimeNs == m_file.identity->mtimeNs;
}

std::string CStreamCheck::RulesVersion()
{
    return "rules " + std::to_string(kVerdictRules) + "; libFLAC " + FLAC__VERSION_STRING;
}

bool CStreamCheck::CompleteHash()
{
    if (m_file.hashing) {
        // The decoder is done with the buffer: what is left of the file passes
        // through it only to be hashed, read as the decoder's reads are.
        while (!m_file.inputEnded && !m_file.readFailed) {
            if (!FillBuffer() && m_file.stopped) {
                CloseFile();
                return false;
            }
            m_file.bufferBegin = m_file.bufferEnd;
        }
        if (!m_file.readFailed)
            m_file.sha256 = m_sha->Finish();
        m_file.hashing = false;
    }
    CloseFile();
    return true;
}

// Refills the buffer from the file after asking the gate. False at the end of
// the file (m_file.inputEnded), on a read error, or when the gate stops the run
// (m_file.stopped).
bool CStreamCheck::FillBuffer()
{
    if (m_gate && !m_gate->MayRead()) {
        m_file.stopped = true;
        return false;
    }
    if (m_file.readying) {
        ReadyToRead(m_file.fd);
        m_file.readying = false;
    }
    ssize_t got;
    do
        got = m_reader ? m_reader->Read(m_file.fd, m_buffer.get(), kReadChunk, m_file.readAt)
                       : read(m_file.fd, m_buffer.get(), kReadChunk);
    while (got < 0 && errno == EINTR);
    // A file system may take O_DIRECT and then refuse a read, as at the
    // unaligned offset of the end: the rest is read past the cache otherwise.
    if (got < 0 && errno == EINVAL && m_file.direct) {
        m_file.direct = false;
        const int flags = fcntl(m_file.fd, F_GETFL);
        if (flags >= 0)
            fcntl(m_file.fd, F_SETFL, flags & ~O_DIRECT);
        posix_fadvise(m_file.fd, 0, 0, POSIX_FADV_DONTNEED);
        return FillBuffer();
    }
    if (got <= 0) {
        m_file.inputEnded = got == 0;
        m_file.readFailed = got < 0;
        if (got < 0 && m_file.readErrno == 0)
            m_file.readErrno = errno;
        return false;
    }
    m_file.readAt += static_cast<uint64_t>(got);
    if (m_file.hashing)
        m_sha->Add(m_buffer.get(), static_cast<size_t>(got));
    m_file.bufferBegin = 0;
    m_file.bufferEnd = static_cast<size_t>(got);
    m_file.bytesRead += static_cast<uint64_t>(got);
    return true;
}

// Every byte the decoder sees passes here, once and in file order, starting at
// file offset m_file.bytesHanded: the place to watch the stream's own bytes.
size_t CStreamCheck::HandOver(uint8_t* to, size_t room)
{
    const size_t count = std::min(room, m_file.bufferEnd - m_file.bufferBegin);
    std::memcpy(to, m_buffer.get() + m_file.bufferBegin, count);
    if (m_file.ogg) {
        // The format check judges the FLAC stream the pages carry.
        static const COggFlacPackets::Sink none;
        m_ogg->Feed(to, count, FormatWatched() ? m_formatSink : none);
    } else if (FormatWatched()) {
        m_format.Feed(to, count);
    }
    m_file.bufferBegin += count;
    m_file.bytesHanded += count;
    return count;
}

void CStreamCheck::SetStateText()
{
    if (!m_file.error.empty())
        return;
    // The decoder aborts on a failed read; the system's reason and the place
    // tell a bad sector from a bad stream.
    if (m_file.readErrno != 0) {
        m_file.error = std::string("ERROR_READ (") + std::strerror(m_file.readErrno) + " at byte "
            + std::to_string(m_file.readAt) + ")";
        return;
    }
    m_file.error = FLAC__stream_decoder_get_resolved_state_string(Decoder(m_decoder));
}

void CStreamCheck::AlignedDelete::operator()(uint8_t* bytes) const
{
    ::operator delete[](bytes, std::align_val_t{kBufferAlignment});
}

void CStreamCheck::ReadPastCache()
{
    if (m_file.fd < 0)
        return;
    if (m_reader) {
        m_reader->DropCache(m_file.fd);
        return;
    }
    const int flags = fcntl(m_file.fd, F_GETFL);
    m_file.direct = flags >= 0 && fcntl(m_file.fd, F_SETFL, flags | O_DIRECT) == 0;
    if (!m_file.direct)
        posix_fadvise(m_file.fd, 0, 0, POSIX_FADV_DONTNEED);
}

void CStreamCheck::RestoreVerdict(const FileFacts& first)
{
    m_file.error = first.error;
    m_file.positionUnknown = first.positionUnknown;
    m_file.errorSample = first.errorSample;
    m_file.errorSampleRate = first.sampleRate;
}

void CStreamCheck::MarkUnstableRead()
{
    m_file.error = kUnstableRead;
    m_file.errorSample.reset();
    m_file.positionUnknown = false;
    m_file.sha256.reset();
    m_file.unstableRead = true;
}

void CStreamCheck::AppendPosition()
{
    AppendPosition(m_file.samplesDone);
}

void CStreamCheck::AppendPosition(int64_t sample)
{
    if (m_file.error.empty() || !m_decoder)
        return;
    const uint32_t rate = DecoderSampleRate();
    if (rate == 0) {
        m_file.positionUnknown = true;
        return;
    }
    m_file.error += PositionText(sample / static_cast<int64_t>(rate));
    m_file.errorSample = sample;
    m_file.errorSampleRate = rate;
}

uint32_t CStreamCheck::DecoderSampleRate() const
{
    // The library keeps the rate of the last frame it parsed, also across files.
    return m_decoder ? FLAC__stream_decoder_get_sample_rate(Decoder(m_decoder)) : 0;
}

std::string CStreamCheck::PositionText(int64_t seconds)
{
    std::string text = " @ ";
    text += std::to_string(seconds / 60);
    text += "m ";
    text += std::to_string(seconds % 60);
    text += "s";
    return text;
}
