#pragma once

#include <string>
#include <string_view>

// Appends a path as every log shows it. A name must neither break its line nor
// drive a terminal: each control byte but tab becomes a C escape (\n, \x1B, ...)
// and a backslash is doubled, so the text can be read back. All other bytes,
// those of invalid UTF-8 too, are kept as they are.
void AppendEscapedForLog(std::string& text, std::string_view path);
// A path as the text log, the notes on standard error and the record's tables
// show it: the escapes of AppendEscapedForLog, then those of EscapeForLogBox,
// so that neither bytes that are not UTF-8 nor characters that reorder text
// can make a name show as another. The window's log box shows the same text.
void AppendShownPath(std::string& text, std::string_view path);
// The bytes of a path from the form the log box shows it in: the C escapes
// of AppendEscapedForLog and the \xHH of EscapeForLogBox read back.
std::string ReadBackLogForm(std::string_view shown);

// A piece of the run's log text as the log box shows it, in UTF-8. An LF is
// the run's line break and stays one. Every byte that is not part of valid UTF-8 becomes
// \xHH (two upper-case hex digits), and so does each byte of a character that
// would break a line or hide what follows it: control characters other than
// tab and LF, the line and paragraph separators, the characters that reorder text,
// and the few that the text box takes as markup (noncharacters, the object
// placeholder). So every file keeps one line (the run has escaped the LF of a
// name already), and a name shown tells its bytes apart from any other
// name's. A piece must not end inside a character; the run's log text grows by
// whole pieces, so it never does.
std::string EscapeForLogBox(std::string_view bytes);

// Overlong forms, surrogates and code points beyond U+10FFFF are not valid.
bool IsValidUtf8(std::string_view text);
