// Text helpers that follow Go's standard library, so log lines and messages read the same everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::net {

// Go's strconv.Quote: "text" with \" \\ \n \t \r \a \b \f \v, \xNN for invalid UTF-8 bytes,
// \u/\U for non-printable runes; printable non-ASCII (Cyrillic) stays as it is.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "5s", "1m20s", "10m0s", "1h0m0s", "1.5s", "300ms", "2µs", "0s".
std::string DurationString(std::chrono::nanoseconds d);

// Unicode white space (Go's unicode.IsSpace) at both ends removed; the text must be UTF-8
// (invalid bytes are kept and never count as space).
std::string_view TrimSpace(std::string_view s);
// Pieces between runs of Unicode white space (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
// True when s holds a Unicode white-space rune.
bool HasSpace(std::string_view s);
// Unicode simple lower-casing of UTF-8 text (Cyrillic included); invalid bytes stay as they are.
std::string ToLower(std::string_view s);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace tervik::net
