/*
 * Builds the one-line notice about a path; the errno overload turns the code into text and passes
 * it on as the reason.
 */
#include "PathNotice.h"

#include "LogEscape.h"

#include <cstring>

std::string PathNotice(std::string_view what, std::string_view path, std::string_view reason)
{
    std::string text(what);
    text += " '";
    AppendShownPath(text, path);
    text += '\'';
    text += reason;
    return text;
}

std::string PathNotice(std::string_view what, std::string_view path, int error)
{
    // The ": " separator is prepended here because the general overload appends the reason with
    // none of its own.
    return PathNotice(what, path, std::string(": ") + std::strerror(error));
}
