#pragma once

#include <string>
#include <string_view>

// "l.path, l.device, ..., NULL" of "path, device, ..., NULL": a list of
// columns as those of one table of a join, for the stores' SQL. The constants
// NULL and 0 stand as they are.
inline std::string Prefixed(std::string_view columns, std::string_view prefix)
{
    std::string out;
    for (size_t start = 0; start <= columns.size();) {
        size_t end = columns.find(", ", start);
        if (end == std::string_view::npos)
            end = columns.size();
        const std::string_view column = columns.substr(start, end - start);
        if (!out.empty())
            out += ", ";
        if (column != "NULL" && column != "0")
            out += prefix;
        out += column;
        start = end + 2;
    }
    return out;
}
