#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a reader of a whole record accepts in a row: a record read for a
// report may come from another host, an older copy or an attacker, and is
// input to be checked, not trusted. Both stores describe the columns they
// read with one letter each, and ask for each value:
//
//   P  a path: bytes, not empty           x  bytes or text      X  the same, or NULL
//   i  an integer                         n  an integer or NULL
//   t  a time (seconds, 1970 to 9999)     T  a time or NULL
//   f  a flag, 0 or 1                     F  a flag or NULL
//   k  a count, 0 or more, or NULL        e  an exit status, 0 to 255, or NULL
//   h  a SHA-256 (32 bytes) or NULL       m  an MD5 (16 bytes) or NULL
//   v  a verdict word                     c  a change word or NULL
//   p  a proof word or NULL               B  bytes (the rules' own encoding)

enum class ValueType { Null, Integer, Bytes, Other };

struct ColumnValue {
    ValueType type = ValueType::Null;
    int64_t integer = 0;
    std::string_view bytes;
};

// What is wrong with `value` for a column of `kind`; none when it is sound.
std::optional<std::string> ValueFault(char kind, const ColumnValue& value);

// "is damaged: table 'files' holds a row whose 'checked_at' is a time out of range"
std::string DamagedRowText(std::string_view table, std::string_view column, const std::string& fault);

// The latest time a record may hold: the end of the year 9999.
constexpr int64_t kLatestRecordTime = 253402300799;
