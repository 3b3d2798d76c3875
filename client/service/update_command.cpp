// What both platforms' schedulers share: the reason a tool's run failed.
#include "client/service/update_command.h"

#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/net/text.h"

namespace tervik::service {

std::string ToolFailure(const ToolRun& r) {
  std::string why;
  if (!r.error.ok()) {
    why = r.error.text();
  } else if (r.code != 0) {
    why = std::string(net::TrimSpace(r.output));
    if (why.empty()) why = fmt::format("код выхода {}", r.code);
  }
  return core::Redact(net::TrimSpace(why));
}

}  // namespace tervik::service
