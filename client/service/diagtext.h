// Pieces of the checklist and the diagnostic report that need no daemon: the relative-time text,
// the tail of a log file and the system's version text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/net/error.h"
#include "client/service/store.h"

namespace tervik::service {

// How long ago t was, in Russian: "никогда" for kZeroTime, "только что" under a minute (a time in
// the future too), then "%d мин назад" under an hour, "%d ч назад" under 48 hours, "%d дн назад".
// Whole units, the fraction dropped.
std::string ago(Time t, Time now);
std::string ago(Time t);
// The same for a moment of the monotonic clock (none: "никогда"), measured against now.
std::string ago(const std::optional<std::chrono::steady_clock::time_point>& m);

// True for an IPv4 or IPv6 address in text form.
bool isAddress(std::string_view text);
// An address echo's answer trimmed of white space, or the error; an answer that is not an address
// (a web page, a portal's notice) is the error "сервис адреса ответил не адресом", so such text
// never reaches a line.
net::Result<std::string> echoAddress(const net::Result<std::string>& answer);

// How much of a log's end tail reads at most.
inline constexpr size_t kTailBytes = 262144;

// The last lines (at most `lines`) of the file at path, joined with line feeds and ending in one;
// an empty file gives "\n". Only the last kTailBytes are read, so the first line may be cut. A file
// that cannot be opened, a link, or anything that is not a regular file gives "(нет)\n"; opening
// never waits (a FIFO planted in the logs folder is refused, not blocked on).
std::string tail(const std::string& path, size_t lines);
// The last `lines` lines of text with a line feed at the end; trailing line feeds of text count
// for none. What tail keeps of the bytes it read.
std::string lastLines(std::string_view text, size_t lines);

// "%d.%d.%d" from the first three numbers of a kernel release such as "6.1.0-18-amd64"; a number
// that is missing counts as 0.
std::string releaseVersion(std::string_view release);

// The system's version text: the running kernel's release through releaseVersion; on Windows the
// true version numbers (RtlGetNtVersionNumbers) as "%d.%d.%d", the build's low 16 bits only.
std::string winVersion();
// The system's name before that text in the report's header: "Linux" or "Windows".
const char* systemName();

}  // namespace tervik::service
