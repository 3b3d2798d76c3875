#include "client/sysnet/route.h"

#include <algorithm>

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
  if (networks.empty()) return out;
  // Record first, all at once: one write lists every route that may come to exist, so a crash at
  // any point leaves none unrecorded. An entry whose route never came costs the next start a
  // delete that finds nothing.
  std::vector<Added> all;
  all.reserve(networks.size());
  for (const auto& network : networks) all.push_back(Added{via.LUID, network, via.NextHop});
  if (auto err = save(all); !err.ok()) {
    out.err = err;
    return out;
  }
  for (const auto& entry : all) {
    auto err = create(entry);
    if (!err.ok() && !err.Is(ErrRouteExists())) {
      (void)save(out.added);  // best effort: the longer list stored only costs failed deletes later
      out.err = net::Error::Wrap(fmt::format("маршрут {}", entry.Prefix), err);
      return out;
    }
    out.added.push_back(entry);
  }
  return out;
}

namespace {

std::vector<std::string> TextList(const core::Json& j) {
  std::vector<std::string> out;
  for (const auto& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void to_json(core::Json& j, const TunnelRecord& t) {
  j = core::Json{
      {"device", t.Device}, {"routes", t.Routes}, {"blocked", t.Blocked}, {"rpLink", t.RPLink}, {"rpOld", t.RPOld}};
  if (!t.Resolver.empty()) to_json(j["resolver"], t.Resolver);
}

void from_json(const core::Json& j, TunnelRecord& t) {
  if (!j.is_object()) return;
  if (auto it = j.find("device"); it != j.end() && it->is_string()) t.Device = it->get<std::string>();
  if (auto it = j.find("routes"); it != j.end() && it->is_array()) t.Routes = TextList(*it);
  if (auto it = j.find("blocked"); it != j.end() && it->is_array()) t.Blocked = TextList(*it);
  if (auto it = j.find("rpLink"); it != j.end() && it->is_string()) t.RPLink = it->get<std::string>();
  // Only the values the kernel knows; anything else is never written back.
  if (auto it = j.find("rpOld"); it != j.end() && it->is_number_integer()) {
    auto v = it->get<int64_t>();
    t.RPOld = v >= 0 && v <= 2 ? static_cast<int>(v) : -1;
  }
  if (auto it = j.find("resolver"); it != j.end()) from_json(*it, t.Resolver);
}

const std::vector<std::string>& TunnelHalves(Family family) {
  static const std::vector<std::string> v4 = {"0.0.0.0/1", "128.0.0.0/1"};
  static const std::vector<std::string> v6 = {"::/1", "8000::/1"};
  return family == Family::IPv4 ? v4 : v6;
}

TunnelResult AddTunnelWith(const TunnelSpec& spec, const TunnelRecord& have, const TunnelSaveFn& save,
                           const TunnelOps& ops) {
  TunnelResult out{have, {}};
  out.rec.Device = spec.Device;
  if (net::Error err = ops.waitDevice(spec.Device); !err.ok()) {
    out.err = net::Error::Wrap(fmt::format("адаптер {}", spec.Device), err);
    return out;
  }
  // What this call changes, found before anything is changed.
  int rpOld = -1;
  if (out.rec.RPLink.empty() && !spec.Physical.empty()) {
    auto old = ops.strictRP(spec.Physical);
    if (!old.ok()) {
      out.err = net::Error::Wrap(fmt::format("rp_filter {}", spec.Physical), old.error());
      return out;
    }
    rpOld = *old;
  }
  if (spec.IPv6 && !out.rec.Blocked.empty()) {
    // An earlier engine of this connect ran without IPv6; its blocks would hide the device's halves.
    // Gone before the record drops them: a record that lists them longer costs a failed undo.
    for (const auto& network : out.rec.Blocked) ops.removeBlock(network);
    out.rec.Blocked.clear();
  }
  std::vector<std::string> blocks;
  if (!spec.IPv6 && ops.ipv6On()) {
    for (const auto& network : TunnelHalves(Family::IPv6))
      if (!Has(out.rec.Blocked, network)) blocks.push_back(network);
  }
  std::vector<std::string> halves = TunnelHalves(Family::IPv4);
  if (spec.IPv6) {
    const auto& v6 = TunnelHalves(Family::IPv6);
    halves.insert(halves.end(), v6.begin(), v6.end());
  }
  TunnelRecord want = out.rec;
  if (rpOld >= 0) {
    want.RPLink = spec.Physical;
    want.RPOld = rpOld;
  }
  want.Blocked.insert(want.Blocked.end(), blocks.begin(), blocks.end());
  // Listed by an earlier engine of this connect: its device went with it, so they are added again.
  for (const auto& network : halves)
    if (!Has(want.Routes, network)) want.Routes.push_back(network);

  // Record first, in one write: every change below is listed before the first is made. A failed
  // change ends the call, and the record goes back to what was made.
  if (net::Error err = save(want); !err.ok()) {
    out.err = err;
    return out;
  }
  auto failed = [&](const std::string& what, const net::Error& err) {
    if (err.ok() || err.Is(ErrRouteExists())) return false;
    (void)save(out.rec);  // best effort: a stale entry only costs a failed undo later
    out.err = net::Error::Wrap(what, err);
    return true;
  };
  if (rpOld >= 0) {
    if (failed(fmt::format("rp_filter {}", spec.Physical), ops.setRP(spec.Physical, 2))) return out;
    out.rec.RPLink = spec.Physical;
    out.rec.RPOld = rpOld;
  }
  for (const auto& network : blocks) {
    if (failed(fmt::format("маршрут {}", network), ops.addBlock(network))) return out;
    out.rec.Blocked.push_back(network);
  }
  for (const auto& network : halves) {
    if (failed(fmt::format("маршрут {}", network), ops.addRoute(spec.Device, network))) return out;
    if (!Has(out.rec.Routes, network)) out.rec.Routes.push_back(network);
  }
  return out;
}

}  // namespace tervik::sysnet
