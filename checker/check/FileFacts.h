#pragma once

#include "FileIdentity.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What a stream check knows of one file once it is judged, handed over whole
// (CStreamCheck::Facts), so that nothing of a file is copied field by field
// or left over from the file before it.
struct FileFacts {
    std::string error;            // the error text; empty when the file passed or was stopped
    bool positionUnknown = false; // the error text lacks its place: the decoder had parsed no frame yet
    bool decoderPrimed = false;   // after this file, the check's decoder has parsed a frame
    bool md5Stated = false;       // the stream states an MD5 signature of its audio
    bool md5Beside = false;       // its MD5 was computed beside the decoder
    int openError = 0;            // why it could not be opened: an errno, or CStreamCheck::kNotRegularFile
    int64_t samplesDecoded = 0;   // samples per channel the decoder delivered
    // Where the error text places the error: samples per channel decoded
    // before it, at sampleRate. Empty when the text names no place.
    std::optional<int64_t> errorSample;
    uint32_t sampleRate = 0;
    // From the fstat that opened the file; none when it could not be opened.
    std::optional<FileIdentity> identity;
    // Of all the file's bytes, when they were hashed and all of them could be read.
    std::optional<std::array<uint8_t, 32>> sha256;
    std::array<uint8_t, 16> md5Signature{}; // STREAMINFO's; all zero when unstated
    uint64_t bytesRead = 0;
    // Two reads of the file disagreed: the failure is the reading's, not the
    // file's, and no digest is known of its bytes. Neither a damaged copy nor
    // a good one.
    bool unstableRead = false;
};
