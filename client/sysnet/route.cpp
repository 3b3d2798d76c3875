/*
 * Holds the part of bypass routes that needs no system calls: their JSON form, shared error values
 * and the write-ahead loop, which leaves the making of a route to the caller's function.
 */
#include "client/sysnet/route.h"

#include <fmt/format.h>

namespace tervik::sysnet {

std::string Route::Key() const { return fmt::format("{}|{}", LUID, NextHop); }

void to_json(core::Json& j, const Added& a) {
  j = core::Json{{"luid", a.LUID}, {"prefix", a.Prefix}, {"nextHop", a.NextHop}};
}

void from_json(const core::Json& j, Added& a) {
  if (!j.is_object()) return;
  // A negative or fractional luid is not an unsigned number and is ignored.
  if (auto it = j.find("luid"); it != j.end() && it->is_number_unsigned()) a.LUID = it->get<uint64_t>();
  if (auto it = j.find("prefix"); it != j.end() && it->is_string()) a.Prefix = it->get<std::string>();
  if (auto it = j.find("nextHop"); it != j.end() && it->is_string()) a.NextHop = it->get<std::string>();
}

const net::Error& ErrNoNetwork() {
  static const net::Error e = net::Error::New("нет подключения к сети");
  return e;
}

const net::Error& ErrRouteExists() {
  static const net::Error e = net::Error::New("маршрут уже есть");
  return e;
}

AddResult AddBypassWith(const Route& via, const SaveFn& save, const std::vector<std::string>& networks,
                        const CreateFn& create) {
  AddResult out;
  for (const auto& network : networks) {
    Added entry{via.LUID, network, via.NextHop};
    // Record first: a crash between the record and the route must never leave a route unrecorded.
    auto next = out.added;
    // Work on a copy: if save fails, out.added still holds the last list stored.
    next.push_back(entry);
    if (auto err = save(next); !err.ok()) {
      out.err = err;
      return out;
    }
    auto err = create(entry);
    // An existing route stays listed like a created one, so a later removal covers it. With
    // networks A and B where B fails, save sees [A], [A, B], then [A] again, and [A] is returned
    // with the error.
    if (!err.ok() && !err.Is(ErrRouteExists())) {
      (void)save(out.added);  // best effort: a stale extra entry only costs a failed delete later
      out.err = net::Error::Wrap(fmt::format("маршрут {}", network), err);
      return out;
    }
    out.added = std::move(next);
  }
  return out;
}

}  // namespace tervik::sysnet
