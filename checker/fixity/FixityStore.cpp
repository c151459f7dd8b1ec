#include "fixity/FixityStore.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace {

// libpq's keywords are lower case: "Password" is no keyword, and a string
// that holds it does not parse at all.
bool IsSecret(std::string_view keyword)
{
    return keyword == "password" || keyword == "sslpassword";
}

bool MentionsPassword(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("password") != std::string::npos;
}

struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ParsedOptions = std::unique_ptr<PQconninfoOption, FreeOptions>;

// libpq's own reading of a connection string; none where it cannot read it.
// Its error text is dropped unread: it may quote the string, password and all.
ParsedOptions Parse(const std::string& text)
{
    char* error = nullptr;
    ParsedOptions options(PQconninfoParse(text.c_str(), &error));
    PQfreemem(error);
    return options;
}

std::vector<std::string> Secrets(const PQconninfoOption* options)
{
    std::vector<std::string> secrets;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (option->val && *option->val && IsSecret(option->keyword))
            secrets.emplace_back(option->val);
    return secrets;
}

// The options libpq read, as "keyword=value" pairs, the secrets left out.
std::string KeywordForm(const PQconninfoOption* options)
{
    std::string text;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (!option->val || IsSecret(option->keyword))
            continue;
        const std::string value = option->val;
        if (!text.empty())
            text += ' ';
        text += std::string(option->keyword) + '=';
        if (!value.empty() && value.find_first_of(" '\\") == std::string::npos) {
            text += value;
            continue;
        }
        text += '\'';
        for (const char c : value) {
            if (c == '\'' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '\'';
    }
    return text;
}

// A URI as written, with the password of its user part and each secret
// parameter taken out; libpq's user part ends at the first '@' before a '/'.
std::string UriWithoutSecrets(std::string_view uri)
{
    std::string text(uri);
    const size_t authority = text.find("://") + 3;
    const size_t at = text.find_first_of("@/?", authority);
    if (at != std::string::npos && text[at] == '@') {
        const size_t colon = text.find(':', authority);
        if (colon < at)
            text.erase(colon, at - colon);
    }
    const size_t query = text.find('?');
    if (query == std::string::npos)
        return text;
    std::string kept = text.substr(0, query);
    char separator = '?';
    for (size_t from = query + 1; from <= text.size();) {
        size_t end = text.find('&', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string parameter = text.substr(from, end - from);
        if (!IsSecret(parameter.substr(0, parameter.find('=')))) {
            kept += separator + parameter;
            separator = '&';
        }
        from = end + 1;
    }
    return kept;
}

// An '@' of the password written as it is: libpq takes the first for the end
// of the user part, and the rest of the password for the host, which it then
// names in its complaints.
bool AtInHost(std::string_view uri)
{
    const size_t authority = uri.find("://") + 3;
    const std::string_view part = uri.substr(authority, uri.find_first_of("/?", authority) - authority);
    return std::count(part.begin(), part.end(), '@') > 1;
}

bool HoldsAny(std::string_view text, const std::vector<std::string>& secrets)
{
    return std::any_of(secrets.begin(), secrets.end(),
                       [&](const std::string& secret) { return text.find(secret) != std::string_view::npos; });
}

} // namespace

std::string WithoutPassword(std::string_view argument)
{
    // "--db=postgresql://...": the option's name stays as it is.
    size_t start = std::string_view::npos;
    for (size_t at = argument.find("postgres"); at != std::string_view::npos; at = argument.find("postgres", at + 1))
        if ((at == 0 || argument[at - 1] == '=')
            && (argument.substr(at).starts_with("postgresql://") || argument.substr(at).starts_with("postgres://"))) {
            start = at;
            break;
        }
    const bool uri = start != std::string_view::npos;
    const std::string prefix(argument.substr(0, uri ? start : 0));
    const std::string connection(argument.substr(uri ? start : 0));
    if (!uri && connection.find('=') == std::string::npos)
        return connection;
    const ParsedOptions parsed = uri && AtInHost(connection) ? nullptr : Parse(connection);
    if (!parsed) {
        // Not a connection string libpq reads: shown as it is, unless it may
        // hold a password, which nothing but libpq could find in it.
        if (!uri && !MentionsPassword(connection))
            return connection;
        return prefix + (uri ? connection.substr(0, connection.find("://") + 3) : std::string())
            + "(a connection string libpq cannot read, not shown)";
    }
    const std::vector<std::string> secrets = Secrets(parsed.get());
    if (uri) {
        const std::string stripped = UriWithoutSecrets(connection);
        const ParsedOptions again = Parse(stripped);
        // The scheme's own letters are no sign of a password left behind.
        if (again && Secrets(again.get()).empty() && !HoldsAny(stripped.substr(stripped.find("://") + 3), secrets))
            return prefix + stripped;
    } else if (secrets.empty() && !MentionsPassword(connection)) {
        return connection;
    }
    return prefix + KeywordForm(parsed.get());
}

bool ReadableConnection(const std::string& connection)
{
    return (!connection.starts_with("postgres") || !AtInHost(connection)) && Parse(connection) != nullptr;
}

std::vector<std::string> PasswordsOf(const std::string& connection)
{
    const ParsedOptions parsed = Parse(connection);
    return parsed ? Secrets(parsed.get()) : std::vector<std::string>();
}
