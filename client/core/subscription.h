// Subscription documents: download, decoding into links, parsing into profiles, groups, redaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/core/profile.h"
#include "client/net/context.h"
#include "client/net/http.h"

namespace tervik::core {

// Only this many bytes of a subscription body count.
inline constexpr size_t kMaxSubscriptionBody = 4194304;

// The User-Agent of subscription and update requests. Set once at daemon creation, before any
// request ("tervik-windows/" + version); read-only afterwards.
std::string UserAgent();
void SetUserAgent(std::string ua);

Result<std::vector<Profile>> Fetch(const net::Context& ctx, const net::Client& client,
                                   const std::string& url);
std::vector<std::string> Decode(std::string_view body);
// Profiles in document order without duplicate IDs, and one error text per failed link.
std::pair<std::vector<Profile>, std::vector<std::string>> Parse(const std::vector<std::string>& links);
std::vector<std::string> Groups(const std::vector<Profile>& profiles);

// Share links, addresses, UUIDs and long tokens become "[скрыто]".
std::string Redact(std::string_view text);

}  // namespace tervik::core
