// The program version. The binary carries it as "tervik-version=<number>" so the number can be
// found in the file by a plain text search; the marker is cut off once, at first use.
#pragma once

#include <string>
#include <string_view>

namespace tervik::service {

// "1.2.3": the built-in number, the marker cut off.
const std::string& version();

// The cut itself: a text longer than 14 bytes that begins with "tervik-version=" loses those 15
// bytes; any other text stays as it is.
std::string cutVersion(std::string_view marked);

}  // namespace tervik::service
