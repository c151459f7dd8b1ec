#include "fixity/FixityStore.h"

std::string WithoutPassword(std::string_view argument)
{
    std::string text(argument);
    // "scheme://user:secret@host": the secret and its colon go.
    if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
        const size_t authority = scheme + 3;
        const size_t end = text.find_first_of("/?#", authority);
        const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
        if (at != std::string::npos && at >= authority) {
            const size_t colon = text.find(':', authority);
            if (colon != std::string::npos && colon < at)
                text.erase(colon, at - colon);
        }
    }
    // "password=secret" as a URI parameter or a connection keyword.
    for (size_t at = 0; (at = text.find("password=", at)) != std::string::npos;) {
        const bool starts = at == 0 || text[at - 1] == '?' || text[at - 1] == '&' || text[at - 1] == ' ';
        if (!starts) {
            at += 9;
            continue;
        }
        size_t end = text.find_first_of("& ", at);
        if (end == std::string::npos)
            end = text.size();
        // The separator before it goes with it, or after it when it is first.
        if (at > 0 && text[at - 1] != '?')
            text.erase(at - 1, end - at + 1);
        else
            text.erase(at, end < text.size() ? end - at + 1 : end - at);
        if (!text.empty() && (text.back() == '?' || text.back() == '&'))
            text.pop_back();
    }
    return text;
}
