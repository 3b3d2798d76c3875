/*
 * Errors are chains of shared, immutable nodes: wrapping makes one node that points at the cause's
 * node, and Is walks those pointers comparing addresses, so equal texts from two New calls do not
 * match.
 */
#include "client/net/error.h"

namespace tervik::net {

Error Error::New(std::string text) { return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr})); }

Error Error::Wrap(std::string_view reason, const Error& cause) {
  // Success has no text to append, so the reason stands alone without a dangling ": ".
  if (cause.ok()) return New(std::string(reason));
  std::string t;
  t.reserve(reason.size() + 2 + cause.text().size());
  t.append(reason).append(": ").append(cause.text());
  return Error(std::make_shared<const Rep>(Rep{std::move(t), cause.rep_}));
}

Error Error::WrapText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // A success target matches only success; the walk below never meets a null node.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace tervik::net
