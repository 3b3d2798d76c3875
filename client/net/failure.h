// Short Russian words for the common transport failures. The HTTP client and the resolver keep
// their raw texts (curl's, c-ares', the context's), which the log and the diagnostic report carry
// whole; what a person reads in the window is the word this gives for them.
#pragma once

#include <string>
#include <string_view>

namespace tervik::net {

// The Russian text for a raw failure text such as "Failed to connect to 127.0.0.1 port 9 after
// 0 ms: Couldn't connect to server" ("соединение отклонено"), or "" when the text is none of the
// failures known here.
std::string PlainFailure(std::string_view raw);

}  // namespace tervik::net
