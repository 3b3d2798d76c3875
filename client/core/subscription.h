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

// Downloads and parses a subscription: only lower-case "https://" addresses without control
// characters are asked; 25 s of its own under ctx; errors "ссылка подписки должна начинаться с
// https://", kSubControlText, the HTTP layer's own (or peerCheck's: it is asked about every address
// dialled, redirects included), "подписка ответила <status>", "в подписке нет профилей". Blocks;
// safe on any thread.
Result<std::vector<Profile>> Fetch(const net::Context& ctx, const net::Client& client, const std::string& url,
                                   net::AddressCheck peerCheck = {});
// The error for an address holding a control character (C0, DEL or C1): curl would stop at a NUL
// while the stored address kept the rest.
inline constexpr const char* kSubControlText = "в ссылке подписки есть управляющие символы";
// Whether text holds a C0 control character, DEL or a UTF-8 encoded C1 control character.
bool HasControl(std::string_view text);
// The share links of a body (plain text, or one base64 block when it holds no "://"), in order.
std::vector<std::string> Decode(std::string_view body);
// Profiles in document order without duplicate IDs, and one error text per failed link.
std::pair<std::vector<Profile>, std::vector<std::string>> Parse(const std::vector<std::string>& links);
// Parse(Decode(body)), without a copy of each link.
std::pair<std::vector<Profile>, std::vector<std::string>> ParseBody(std::string_view body);
// Distinct titles in first-seen order, groups holding an exit profile last.
std::vector<std::string> Groups(const std::vector<Profile>& profiles);

// Share links, addresses, UUIDs and long tokens become "[скрыто]".
std::string Redact(std::string_view text);

}  // namespace tervik::core
