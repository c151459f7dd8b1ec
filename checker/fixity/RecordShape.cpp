/*
 * Checks one column value read from a record against its column's letter kind. NULL is settled
 * first against the letters that allow it, and any other value is then checked for its type and
 * range. The text returned becomes the tail of DamagedRowText's message, which both stores throw
 * as a Damaged error.
 */
#include "fixity/RecordShape.h"

#include "fixity/FixityRecord.h"

std::optional<std::string> ValueFault(char kind, const ColumnValue& value)
{
    const bool null = value.type == ValueType::Null;
    const bool integer = value.type == ValueType::Integer;
    const bool bytes = value.type == ValueType::Bytes;
    // The letters the header marks "or NULL". Both 'k' and 'e' belong here, while their non-NULL
    // values still have ranges to meet.
    const auto nullable = [&](char k) {
        return k == 'X' || k == 'n' || k == 'T' || k == 'F' || k == 'k' || k == 'e' || k == 'h' || k == 'm' || k == 'c'
            || k == 'p';
    };
    if (null)
        return nullable(kind) ? std::nullopt : std::optional<std::string>("NULL");
    switch (kind) {
    case 'P':
        if (!bytes)
            return "a path that is not bytes";
        // A path of zero bytes is refused even though its type is right.
        if (value.bytes.empty())
            return "an empty path";
        return std::nullopt;
    case 'x':
    case 'X':
    case 'B':
        return bytes ? std::nullopt : std::optional<std::string>("a value that is not bytes");
    case 'i':
    case 'n':
        return integer ? std::nullopt : std::optional<std::string>("a value that is not an integer");
    case 't':
    case 'T':
        if (!integer)
            return "a time that is not an integer";
        // Times run from 0 up to kLatestRecordTime, the end of 9999. So both -1 and 253402300800
        // are out of range.
        if (value.integer < 0 || value.integer > kLatestRecordTime)
            return "a time out of range";
        return std::nullopt;
    case 'f':
    case 'F':
        // Only 0 and 1 pass; 2 or any byte value is a fault.
        return integer && (value.integer == 0 || value.integer == 1) ? std::nullopt
                                                                     : std::optional<std::string>("a flag not 0 or 1");
    case 'k':
        return integer && value.integer >= 0 ? std::nullopt : std::optional<std::string>("a count out of range");
    case 'e':
        return integer && value.integer >= 0 && value.integer <= 255
            ? std::nullopt
            : std::optional<std::string>("an exit status out of range");
    case 'h':
    case 'm': {
        // 'h' needs the 32 bytes of a SHA-256 and 'm' the 16 bytes of an MD5. Any other length
        // fails, and so does a zero-length value.
        const size_t size = kind == 'h' ? 32 : 16;
        return bytes && value.bytes.size() == size ? std::nullopt
                                                   : std::optional<std::string>("a digest of the wrong length");
    }
    case 'v':
        return bytes && (value.bytes == "ok" || value.bytes == "failed" || value.bytes == "forgotten")
            ? std::nullopt
            : std::optional<std::string>("an unknown verdict");
    case 'c':
        // Any word that ChangeOfWord does not recognise is a fault.
        return bytes && ChangeOfWord(value.bytes) ? std::nullopt : std::optional<std::string>("an unknown change");
    case 'p':
        return bytes && (value.bytes == "decoded" || value.bytes == "bytes")
            ? std::nullopt
            : std::optional<std::string>("an unknown proof");
    default:
        // A letter not listed rejects every value. NULL is rejected too, because no unknown letter
        // is nullable.
        return "a column this version does not know";
    }
}

std::string DamagedRowText(std::string_view table, std::string_view column, const std::string& fault)
{
    return "is damaged: table '" + std::string(table) + "' holds a row whose '" + std::string(column) + "' is " + fault;
}
