#include "LogEscape.h"

namespace {

// The control bytes with a letter of their own, and their letters.
constexpr std::string_view kNamed = "\a\b\f\n\r\v";
constexpr std::string_view kLetters = "abfnrv";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendHex(std::string& out, unsigned char byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += '\\';
    out += 'x';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `at` and its code point, or 0
// when the byte there does not begin one. Overlong forms, surrogates and code
// points beyond U+10FFFF are not valid.
size_t SequenceAt(std::string_view bytes, size_t at, char32_t& codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    codePoint = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i)))
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    return length;
}

bool BreaksOrHides(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F)                  // C1 controls
        || c == 0x2028 || c == 0x2029                // line and paragraph separators
        || c == 0x061C || c == 0x200E || c == 0x200F // marks and embeddings that reorder text
        || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069)
        // Noncharacters, some of which the text box takes as line breaks,
        // and the object placeholder, which it does not draw.
        || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFFFE || c == 0xFFFF || c == 0xFFFC;
}

} // namespace

void AppendEscapedForLog(std::string& text, std::string_view path)
{
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F && c != '\\') || c == '\t') {
            text += c;
        } else if (const size_t named = kNamed.find(c); named != std::string_view::npos) {
            text += '\\';
            text += kLetters[named];
        } else if (c == '\\') {
            text += "\\\\";
        } else {
            AppendHex(text, byte);
        }
    }
}

void AppendShownPath(std::string& text, std::string_view path)
{
    std::string logged;
    AppendEscapedForLog(logged, path);
    text += EscapeForLogBox(logged);
}

std::string ReadBackLogForm(std::string_view shown)
{
    std::string bytes;
    bytes.reserve(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            bytes += shown[i];
            continue;
        }
        const char next = shown[++i];
        if (const size_t named = kLetters.find(next); named != std::string_view::npos) {
            bytes += kNamed[named];
        } else if (next == 'x' && i + 2 < shown.size() && HexValue(shown[i + 1]) >= 0 && HexValue(shown[i + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(shown[i + 1]) * 16 + HexValue(shown[i + 2]));
            i += 2;
        } else {
            bytes += next; // the doubled backslash
        }
    }
    return bytes;
}

bool IsValidUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = SequenceAt(text, i, codePoint);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string EscapeForLogBox(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7F))
                out += static_cast<char>(c);
            else
                AppendHex(out, c);
            ++i;
        } else {
            char32_t codePoint = 0;
            const size_t length = SequenceAt(bytes, i, codePoint);
            if (length == 0) {
                AppendHex(out, c); // and look at the next byte afresh
                ++i;
                continue;
            }
            if (BreaksOrHides(codePoint)) {
                for (size_t k = 0; k < length; ++k)
                    AppendHex(out, static_cast<unsigned char>(bytes[i + k]));
            } else {
                out.append(bytes.substr(i, length));
            }
            i += length;
        }
    }
    return out;
}
