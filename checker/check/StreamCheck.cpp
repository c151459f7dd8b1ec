#include "StreamCheck.h"

#include <FLAC/stream_decoder.h>

#include <cstring>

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

} // namespace

struct StreamCheckCallbacks {
    static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const[], void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        self->m_lastBlockSize = static_cast<int32_t>(frame->header.blocksize);
        self->m_samplesDone += frame->header.blocksize;
        // After a reported error, the next delivered frame stops the decoder so
        // that Step fails with the text already recorded.
        return self->m_bErrorSeen ? FLAC__STREAM_DECODER_WRITE_STATUS_ABORT
                                  : FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        self->m_totalSamples = info.total_samples;
        static constexpr FLAC__byte noSignature[16] = {};
        self->m_bMd5Stated = std::memcmp(info.md5sum, noSignature, sizeof noSignature) != 0;
    }

    static void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client)
    {
        auto* self = static_cast<CStreamCheck*>(client);
        // The first report names the damage; the library follows a bad frame
        // with lost-sync reports while it resynchronises, which must not hide it.
        if (self->m_bErrorSeen)
            return;
        self->m_strError = ErrorStatusText(status);
        self->m_bPositionUnknown = false;
        self->AppendPosition();
        self->m_bErrorSeen = true;
    }
};

CStreamCheck::CStreamCheck()
    : m_decoder(reinterpret_cast<FlacDecoderHandle*>(FLAC__stream_decoder_new()))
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
    if (!m_decoder)
        return 0;
    Reset();

    FLAC__StreamDecoder* decoder = Decoder(m_decoder);
    FLAC__stream_decoder_set_metadata_ignore_all(decoder);
    FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_STREAMINFO);
    FLAC__stream_decoder_set_md5_checking(decoder, true);

    const FLAC__StreamDecoderInitStatus init
        = FLAC__stream_decoder_init_file(decoder, path.c_str(), StreamCheckCallbacks::WriteCallback,
                                         StreamCheckCallbacks::MetadataCallback, StreamCheckCallbacks::ErrorCallback,
                                         this);
    m_state = FLAC__stream_decoder_get_state(decoder);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        if (m_strError.empty())
            m_strError = FLAC__StreamDecoderInitStatusString[init];
        FLAC__stream_decoder_finish(decoder);
        return 0;
    }

    FLAC__stream_decoder_process_until_end_of_metadata(decoder);
    m_state = FLAC__stream_decoder_get_state(decoder);
    if (IsDecoding(m_state)) {
        m_bOpen = true;
        return 1;
    }
    SetStateText();
    FLAC__stream_decoder_finish(decoder);
    return 0;
}

int CStreamCheck::Step()
{
    FLAC__StreamDecoder* decoder = Decoder(m_decoder);
    for (;;) {
        const int64_t samplesBefore = m_samplesDone;
        FLAC__stream_decoder_process_single(decoder);
        m_state = FLAC__stream_decoder_get_state(decoder);
        if (IsDecoding(m_state)) {
            // A call that only skipped metadata or junk delivers no frame; only
            // the end of the stream may report a finished file.
            if (m_samplesDone != samplesBefore)
                return m_lastBlockSize;
            continue;
        }
        if (m_state == FLAC__STREAM_DECODER_END_OF_STREAM)
            return FinishAtEndOfStream();
        m_lastBlockSize = -1;
        SetStateText();
        return -1;
    }
}

// The one place where a stream that reached its end is judged.
int CStreamCheck::FinishAtEndOfStream()
{
    const bool md5Matches = FLAC__stream_decoder_finish(Decoder(m_decoder));
    m_bOpen = false;
    m_lastBlockSize = 0;
    m_bPositionUnknown = false;
    if (!md5Matches) {
        m_lastBlockSize = -1;
        m_strError = "ERROR_MD5_CHECK";
    } else if (m_totalSamples != 0 && static_cast<uint64_t>(m_samplesDone) < m_totalSamples) {
        // Without a signature the MD5 verdict passes a cut stream; the stated
        // length still shows that audio is missing.
        m_lastBlockSize = -1;
        m_strError = "ERROR_TRUNCATED";
        AppendPosition();
    } else if (m_bErrorSeen && !m_bMd5Stated && m_totalSamples == 0) {
        // With neither a signature nor a length, nothing shows that the frame
        // the decoder dropped after its report was only junk: the report stands.
        m_lastBlockSize = -1;
    } else {
        // Junk after intact audio: the recorded report does not count.
        m_strError.clear();
        m_bPositionUnknown = false;
    }
    return m_lastBlockSize;
}

void CStreamCheck::Reset()
{
    if (m_bOpen) {
        FLAC__stream_decoder_finish(Decoder(m_decoder));
        m_bOpen = false;
    }
    m_lastBlockSize = 0;
    m_totalSamples = 0;
    m_samplesDone = 0;
    m_bErrorSeen = false;
    m_bMd5Stated = false;
    m_bPositionUnknown = false;
    m_strError.clear();
}

void CStreamCheck::SetStateText()
{
    if (m_strError.empty())
        m_strError = FLAC__stream_decoder_get_resolved_state_string(Decoder(m_decoder));
}

void CStreamCheck::AppendPosition()
{
    if (m_strError.empty() || !m_decoder)
        return;
    const uint32_t rate = DecoderSampleRate();
    if (rate == 0) {
        m_bPositionUnknown = true;
        return;
    }
    m_strError += PositionText(m_samplesDone / static_cast<int64_t>(rate));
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
