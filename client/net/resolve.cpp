// ResolveWith: name lookups sent to one chosen DNS server with c-ares. c-ares has no thread of its
// own, so its sockets are driven here, from the caller's thread, in a wait that also ends when the
// context does.
#include <ares.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client/net/http.h"
#include "client/net/iowait.h"

namespace tervik::net {

namespace {

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onA(void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS) return;
  ares_addrttl ttls[32];
  int n = 32;
  l->status = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
  for (int i = 0; l->status == ARES_SUCCESS && i < n; i++) {
    char buf[64];
    if (ares_inet_ntop(AF_INET, &ttls[i].ipaddr, buf, sizeof buf)) l->addrs.emplace_back(buf);
  }
}

void onAAAA(void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS) return;
  ares_addr6ttl ttls[32];
  int n = 32;
  l->status = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
  for (int i = 0; l->status == ARES_SUCCESS && i < n; i++) {
    char buf[64];
    if (ares_inet_ntop(AF_INET6, &ttls[i].ip6addr, buf, sizeof buf)) l->addrs.emplace_back(buf);
  }
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return ares_inet_pton(AF_INET, s.c_str(), buf) == 1 || ares_inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

}  // namespace

Result<std::vector<std::string>> ResolveWith(const Context& ctx, const std::string& server, const std::string& host) {
  auto fail = [&](const std::string& why) { return Error::New("lookup " + host + " on " + server + ": " + why); };
  if (host.empty()) return fail("no host");
  std::string bare =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (isIP(bare)) return std::vector<std::string>{bare};
  if (ctx.done()) return ctx.err();
  // One server only: a list would let a lookup fall through to servers nobody chose.
  if (server.empty() || server.find(',') != std::string::npos) return fail("one DNS server expected");

  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once,
                 [] { initStatus = StartSockets() ? ares_library_init(ARES_LIB_INIT_ALL) : ARES_ENOTINITIALIZED; });
  if (initStatus != ARES_SUCCESS) return fail(ares_strerror(initStatus));

  Lookup a, aaaa;  // before the channel: its destruction may still call back into them
  Channel c;
  ares_options opts{};
  opts.timeout = 1500;  // ms per try; the context bounds the whole
  opts.tries = 3;
  opts.flags = ARES_FLAG_NOSEARCH;
  int st = ares_init_options(&c.ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
  if (st != ARES_SUCCESS) return fail(ares_strerror(st));
  // Set before any query: this version refuses to change servers with queries outstanding.
  st = ares_set_servers_ports_csv(c.ch, server.c_str());
  if (st != ARES_SUCCESS) return fail("bad DNS server address");

  IoWake wake;
  if (!wake.ok()) return fail("pipe failed");
  OnDone hook(ctx, [&wake] { wake.Signal(); });

  ares_query(c.ch, bare.c_str(), 1 /* C_IN */, 1 /* T_A */, onA, &a);
  ares_query(c.ch, bare.c_str(), 1, 28 /* T_AAAA */, onAAAA, &aaaa);

  while (!(a.done && aaaa.done)) {
    if (ctx.done()) {
      ares_cancel(c.ch);
      return ctx.err();
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(c.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<IoItem> items;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      IoItem it;
      it.sock = int64_t(socks[i]);
      it.read = ARES_GETSOCK_READABLE(bits, i);
      it.write = ARES_GETSOCK_WRITABLE(bits, i);
      if (it.read || it.write) items.push_back(it);
    }
    timeval tv{}, maxTv{1, 0};
    timeval* tvp = ares_timeout(c.ch, &maxTv, &tv);
    int ms = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    int n = WaitIo(wake, items, ms);
    if (n < 0) {
      ares_cancel(c.ch);
      return fail("poll failed");
    }
    if (n <= 0) {
      ares_process_fd(c.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (auto& it : items) {
      if (!it.readable && !it.writable) continue;
      auto fd = static_cast<ares_socket_t>(it.sock);
      ares_process_fd(c.ch, it.readable ? fd : ARES_SOCKET_BAD, it.writable ? fd : ARES_SOCKET_BAD);
    }
  }

  std::vector<std::string> out = a.addrs;
  out.insert(out.end(), aaaa.addrs.begin(), aaaa.addrs.end());
  if (!out.empty()) return out;
  int why = a.status != ARES_SUCCESS ? a.status : aaaa.status;
  if (why == ARES_SUCCESS || why == ARES_ENODATA || why == ARES_ENOTFOUND) return fail("no such host");
  return fail(ares_strerror(why));
}

}  // namespace tervik::net
