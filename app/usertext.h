// What the window hands the page to read: error texts without raw English, and a program's own
// message made fit for one line.
#pragma once

#include <string>
#include <string_view>

namespace tervik::app {

// text with its raw tail (the first ": "-separated piece written in Latin words, and everything
// after it, further lines included) replaced by its Russian word (net::PlainFailure), or by a
// pointer to the service's log when the failure is not a known one. Russian texts stay as they are.
// "подписка не скачалась: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to
// server" gives "подписка не скачалась: соединение отклонено".
std::string ForUser(std::string_view text);

// A program's output as one line: white space runs become one blank, the ends trimmed, redacted,
// and cut to at most max bytes (on a character boundary, with "…").
std::string OneLine(std::string_view output, size_t max = 300);

// s cut to at most max bytes on a UTF-8 character boundary, "…" added when cut.
std::string CutText(std::string_view s, size_t max);

}  // namespace tervik::app
