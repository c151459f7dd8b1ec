#pragma once

#include <cstdint>
#include <string>

// Opaque stand-in for libFLAC's decoder type, so that nothing outside this
// folder sees the library's headers.
struct FlacDecoderHandle;

// Judges one FLAC file at a time, one audio frame per Step(), so the caller
// regains control between frames. One instance serves a whole run: its decoder
// is created once and re-initialised for every file.
class CStreamCheck {
public:
    CStreamCheck();
    virtual ~CStreamCheck();
    CStreamCheck(const CStreamCheck&) = delete;
    CStreamCheck& operator=(const CStreamCheck&) = delete;

    // 1 when the file is open and its metadata read, 0 with m_strError set.
    int Open(std::string path);
    // Block size of the frame just decoded; 0 once the end of the stream was
    // reached and the audio verified; -1 when the file failed (m_strError set).
    int Step();
    void Reset();

    uint64_t m_totalSamples = 0; // from STREAMINFO; 0 when the stream does not state it
    int64_t m_samplesDone = 0;   // samples per channel of all frames delivered so far
    std::string m_strError;      // empty while nothing has gone wrong
    bool m_bErrorSeen = false;   // the decoder reported a decoding error for this file
    int32_t m_lastBlockSize = 0; // last frame's block size, or Step's own verdict
    bool m_bOpen = false;        // initialised on the current file and not yet finished
    FlacDecoderHandle* m_decoder = nullptr;
    int m_state = 0;           // decoder state after the last init, metadata pass or step
    bool m_bMd5Stated = false; // STREAMINFO carries an MD5 signature to verify against
    // The error text lacks its position only because this decoder instance has
    // not parsed a frame yet, in this file or any before it.
    bool m_bPositionUnknown = false;

    // Non-zero once this decoder instance has parsed a frame, in any file.
    uint32_t DecoderSampleRate() const;
    // " @ Xm Ys", the suffix of an error text.
    static std::string PositionText(int64_t seconds);

private:
    // The decoder callbacks (WriteCallback, MetadataCallback, ErrorCallback)
    // live beside the library in the source file; they only record.
    friend struct StreamCheckCallbacks;

    void SetStateText();
    void AppendPosition();
    int FinishAtEndOfStream();
};
