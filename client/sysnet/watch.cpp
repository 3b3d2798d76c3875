#include "client/sysnet/watch.h"

#include <utility>

namespace tervik::sysnet {

Settler::Settler(std::chrono::milliseconds settle, std::string last) : settle_(settle), last_(std::move(last)) {}

void Settler::kick(TimePoint now) { due_ = now + settle_; }

int Settler::waitMs(TimePoint now) const {
  if (!due_) return -1;
  if (*due_ <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - now).count();
  // A remainder past about 24.8 days would overflow int.
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

bool Settler::due(TimePoint now) {
  if (!due_ || now < *due_) return false;
  due_.reset();
  return true;
}

bool Settler::changed(std::string key) {
  if (key == last_) return false;
  last_ = std::move(key);
  return true;
}

}  // namespace tervik::sysnet
