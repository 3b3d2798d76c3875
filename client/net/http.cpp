// The HTTP client. Every transfer runs on the caller's thread in a curl multi handle, so the
// context's end (cancel or deadline) wakes it through curl_multi_wakeup at any point. Redirects are
// followed here rather than by curl, so every hop gets the same checks (scheme, count) and, with a
// chosen DNS server, its own pinned addresses: curl never falls back to the system resolver.
#include "client/net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "client/net/ip.h"
#include "client/net/sync.h"
#include "client/net/text.h"

namespace tervik::net {

namespace {

// Idle transfer slots kept per client; each keeps its multi handle's open connections.
constexpr size_t kIdleSlots = 4;
// A redirect's own body is read and dropped up to this much, so its connection can be reused.
constexpr size_t kMaxRedirectBody = 64 << 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme, host, port;
};

Result<UrlParts> splitUrl(const std::string& url) {
  // The scheme first: curl's parser rejects some schemes (file:) for other reasons.
  size_t sep = url.find("://");
  if (sep != std::string::npos && sep > 0 && std::all_of(url.begin(), url.begin() + sep, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    std::string scheme = ToLower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return Error::New("unsupported protocol scheme " + Quote(scheme));
  }
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  UrlParts p;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK && (rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0)) == CURLUE_OK) {
    p.scheme = ToLower(part);
    curl_free(part);
    part = nullptr;
  }
  if (rc == CURLUE_OK && (rc = curl_url_get(u, CURLUPART_HOST, &part, 0)) == CURLUE_OK) {
    p.host = part;
    curl_free(part);
    part = nullptr;
  }
  if (rc == CURLUE_OK && (rc = curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT)) == CURLUE_OK) {
    p.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Error::New("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  if (p.scheme != "http" && p.scheme != "https") return Error::New("unsupported protocol scheme " + Quote(p.scheme));
  return p;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

namespace {
struct Hop;
struct Slist;
}  // namespace

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::Impl {
  ClientOptions opt;
  CURLSH* share = nullptr;
  // curl takes and lets go of these itself, through lock and unlock below.
  Mutex shareMu[CURL_LOCK_DATA_LAST];
  std::vector<X509*> extraCAs;
  Error caErr;

  Mutex poolMu;
  std::vector<std::unique_ptr<Slot>> idle GUARDED_BY(poolMu);

  explicit Impl(ClientOptions o) : opt(std::move(o)) {
    globalInit();
    share = curl_share_init();
    // TLS sessions and name lookups are shared between the client's transfers; connections live
    // in each slot's multi handle (curl does not support sharing them across threads).
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (opt.dnsServer.empty() || !opt.socksProxy.empty()) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (!opt.extraCAFile.empty()) loadCAs();
  }

  ~Impl() {
    idle.clear();
    curl_share_cleanup(share);
    for (X509* c : extraCAs) X509_free(c);
  }

  // curl pairs the two calls; the analysis cannot see across them.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(p)->shareMu[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(p)->shareMu[d].unlock();
  }

  void loadCAs() {
    FILE* f = std::fopen(opt.extraCAFile.c_str(), "r");
    if (!f) {
      caErr = Error::New("open CA file " + opt.extraCAFile + " failed");
      return;
    }
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) extraCAs.push_back(c);
    std::fclose(f);
    if (extraCAs.empty()) caErr = Error::New("no certificate in CA file " + opt.extraCAFile);
  }

  // Adds the extra CA to the store curl built from the system's; nothing of the system's is lost.
  static CURLcode sslCtx(CURL*, void* sslctx, void* p) {
    auto* self = static_cast<Impl*>(p);
    X509_STORE* st = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : self->extraCAs) X509_STORE_add_cert(st, c);
    return CURLE_OK;
  }

  std::unique_ptr<Slot> acquire() {
    {
      MutexLock l(poolMu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Slot> s) {
    MutexLock l(poolMu);
    if (idle.size() < kIdleSlots) idle.push_back(std::move(s));
  }

  Result<Response> run(const Context& ctx, const Request& req, const BodySink* sink, size_t maxBody);

  // The steps of run, one hop at a time.

  // What a request carries from hop to hop; a redirect may change any of it.
  struct HopRequest {
    std::string url;
    std::string method;
    std::string body;
    Headers headers;
  };
  struct Transfer {
    bool finished = false;  // curl reported the transfer done, with rc
    CURLcode rc = CURLE_OK;
    Error fault;  // the multi interface itself failed
  };
  // The error for a transfer that the caller's context or the client's own limit ended.
  Error ended(const Context& ctx) const;
  // Sets the easy handle up for one hop: options, proxy or pinned addresses, headers, method and
  // body. resolve and hdrs receive lists the handle points at; they must outlive the transfer.
  Error setup(CURL* easy, const Context& ctx, const Context& tctx, const HopRequest& hr, const UrlParts& parts,
              Hop& hop, char* errbuf, Slist& resolve, Slist& hdrs);
  // The request's headers (with curl's own defaults turned off) and its method and body.
  static void setRequest(CURL* easy, const HopRequest& hr, Slist& hdrs);
  // Runs the transfer in the multi handle until curl reports it done, the multi interface fails or
  // tctx ends (the wake-up run registers breaks the poll at once).
  static Transfer perform(CURLM* multi, CURL* easy, const Context& tctx);
  // Sets the status of a finished hop and gives its code; gives the redirect to follow, if any.
  static std::optional<std::string> answer(CURL* easy, const Hop& hop, Response& resp, long& code);
  // Prepares hr for the redirect to target (the redirects-th), or refuses it.
  Error follow(HopRequest& hr, const UrlParts& from, const std::string& firstHost, long code, int redirects,
               std::string target) const;
};

namespace {

// State of one hop.
struct Hop {
  Response* resp = nullptr;
  const BodySink* sink = nullptr;
  size_t cap = 0;
  bool follow = false;    // redirects are followed: a 3xx with Location is not the answer
  bool redirect = false;  // this hop's answer is a redirect to follow
  bool stopped = false;   // the body was cut on purpose (cap, sink, redirect body)
  size_t dropped = 0;

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      h->resp->headers.clear();  // a new response (after 1xx) starts over
      h->redirect = false;
      return line.size();
    }
    std::string_view t = trimOWS(line);
    if (t.empty()) {
      return line.size();
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name(trimOWS(t.substr(0, colon)));
    std::string value(trimOWS(t.substr(colon + 1)));
    if (h->follow && iequals(name, "location")) h->redirect = true;
    h->resp->headers.emplace_back(std::move(name), std::move(value));
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    size_t len = size * n;
    if (h->redirect && h->isRedirectStatus()) {
      h->dropped += len;
      if (h->dropped > kMaxRedirectBody) {
        h->stopped = true;
        return 0;
      }
      return len;
    }
    if (h->sink) {
      if (!(*h->sink)(std::string_view(data, len))) {
        h->stopped = true;
        return 0;
      }
      return len;
    }
    std::string& body = h->resp->body;
    size_t room = h->cap - body.size();
    if (len <= room) {
      body.append(data, len);
      return len;
    }
    body.append(data, room);
    h->resp->truncated = true;
    h->stopped = true;
    return 0;
  }

  // The request's check of the addresses dialled, and the first refusal it gave.
  const AddressCheck* peerCheck = nullptr;
  Error refused;

  static curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
    auto* h = static_cast<Hop*>(p);
    std::string ip = SockaddrIP(&a->addr);
    Error e = ip.empty() ? Error::New("unknown address family") : (*h->peerCheck)(ip);
    if (!e.ok()) {
      if (h->refused.ok()) h->refused = std::move(e);
      return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype, a->protocol);
  }

  CURL* easy = nullptr;
  bool isRedirectStatus() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  }
};

struct Slist {
  curl_slist* l = nullptr;
  void add(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
  ~Slist() { curl_slist_free_all(l); }
};

Error curlError(CURLcode rc, const char* buf) {
  std::string text = buf && *buf ? std::string(buf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // curl's own timeouts (connect timeout) count as deadlines too.
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WrapText(text, ErrDeadline());
  return Error::New(text);
}

}  // namespace

Error Client::Impl::ended(const Context& ctx) const {
  if (ctx.done()) return ctx.err();
  return Error::Wrap("timeout " + DurationString(opt.timeout) + " exceeded", ErrDeadline());
}

Result<Response> Client::Impl::run(const Context& ctx, const Request& req, const BodySink* sink, size_t maxBody) {
  if (!caErr.ok()) return caErr;
  if (ctx.done()) return ctx.err();
  // The client's own limit is a child context, so one wake-up path serves both.
  Context tctx = opt.timeout > Duration::zero() ? ctx.WithTimeout(opt.timeout) : ctx;

  auto first = splitUrl(req.url);
  if (!first) return first.error();

  // Back to the pool when the request is over, after the wake-up is removed (it points at the
  // slot's multi handle).
  struct SlotGuard {
    Impl* impl;
    std::unique_ptr<Slot> slot;
    bool keep = true;
    ~SlotGuard() {
      if (keep && slot) impl->release(std::move(slot));
    }
  } guard{this, acquire()};
  if (!guard.slot) return Error::New("out of memory");
  CURLM* multi = guard.slot->multi;
  CURL* easy = guard.slot->easy;

  HopRequest hr{req.url, req.method.empty() ? "GET" : req.method, req.body, req.headers};
  const std::string firstHost = first->host;
  int redirects = 0;

  OnDone wake(tctx, [multi] { curl_multi_wakeup(multi); });

  for (;;) {
    auto parts = splitUrl(hr.url);
    if (!parts) return parts.error();

    Response resp;
    Hop hop;
    hop.resp = &resp;
    hop.sink = sink;
    hop.cap = maxBody;
    hop.follow = opt.maxRedirects > 0;
    hop.easy = easy;
    if (req.peerCheck) hop.peerCheck = &req.peerCheck;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist resolve, hdrs;  // referred to by the handle until the transfer is over
    if (auto err = setup(easy, ctx, tctx, hr, *parts, hop, errbuf, resolve, hdrs); !err.ok()) return err;

    Transfer t = perform(multi, easy, tctx);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (!t.finished) {
      // Cut off in the middle: the slot's connection state is unknown, start the next one afresh.
      guard.keep = false;
      if (t.fault.ok() && tctx.done()) return ended(ctx);
      return t.fault;
    }
    if (t.rc != CURLE_OK && !(t.rc == CURLE_WRITE_ERROR && hop.stopped)) {
      if (!hop.refused.ok()) return hop.refused;
      return curlError(t.rc, errbuf);
    }

    long code = 0;
    auto target = answer(easy, hop, resp, code);
    if (!target) return resp;
    if (req.redirectCheck) {
      if (Error e = req.redirectCheck(*target); !e.ok()) return e;
    }
    if (auto err = follow(hr, *parts, firstHost, code, ++redirects, std::move(*target)); !err.ok()) return err;
  }
}

Error Client::Impl::setup(CURL* easy, const Context& ctx, const Context& tctx, const HopRequest& hr,
                          const UrlParts& parts, Hop& hop, char* errbuf, Slist& resolve, Slist& hdrs) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_URL, hr.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer removed while the system resolver still works would otherwise join that thread
  // and so outlive the context by the resolver's own timeouts; the thread is left to finish alone.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system bundle file alone (the hashed directory holds the same certificates): with a CA
  // directory set curl would parse the whole bundle again for every new connection instead of
  // keeping it cached.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!extraCAs.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslCtx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  if (hop.peerCheck) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Hop::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    // A pooled connection was dialled without the check.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (opt.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opt.connectTimeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (opt.noReuse) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }

  // Never a proxy from the environment: the empty proxy turns them all off.
  if (!opt.socksProxy.empty()) {
    std::string proxy = "socks5h://" + opt.socksProxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // An inherited NO_PROXY must not let some hosts bypass the chosen proxy.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!opt.socksUser.empty() || !opt.socksPass.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, opt.socksUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, opt.socksPass.c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (!opt.dnsServer.empty()) {
      const std::string& host = parts.host;
      if (!(host.size() > 1 && host.front() == '[')) {
        auto addrs = ResolveWith(tctx, opt.dnsServer, host);
        if (!addrs) return tctx.done() ? ended(ctx) : addrs.error();
        std::string entry = "+" + host + ":" + parts.port + ":";
        for (size_t i = 0; i < addrs->size(); i++) {
          const std::string& a = (*addrs)[i];
          if (i) entry += ",";
          entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        resolve.add(entry);
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.l);
      }
    }
  }

  setRequest(easy, hr, hdrs);
  return {};
}

void Client::Impl::setRequest(CURL* easy, const HopRequest& hr, Slist& hdrs) {
  bool hasEncoding = false, hasType = false;
  for (const auto& [k, v] : hr.headers) {
    if (iequals(k, "accept-encoding")) hasEncoding = true;
    if (iequals(k, "content-type")) hasType = true;
    hdrs.add(v.empty() ? k + ";" : k + ": " + v);
  }
  hdrs.add("Expect:");                      // no 100-continue round trip before a body
  if (!hasType) hdrs.add("Content-Type:");  // curl would claim a form for every body
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs.l);
  if (!hasEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  const std::string& method = hr.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && hr.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "GET" || !hr.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hr.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hr.body.data());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

Client::Impl::Transfer Client::Impl::perform(CURLM* multi, CURL* easy, const Context& tctx) {
  Transfer t;
  curl_multi_add_handle(multi, easy);
  // The context's end wakes the poll below at once (run registers the wake-up on the multi handle).
  while (!tctx.done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      t.fault = Error::New(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        t.rc = m->data.result;
        t.finished = true;
      }
    }
    if (t.finished) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      t.fault = Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return t;
}

std::optional<std::string> Client::Impl::answer(CURL* easy, const Hop& hop, Response& resp, long& code) {
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  char* next = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
  if (!(hop.redirect && hop.isRedirectStatus() && next)) return std::nullopt;
  return std::string(next);
}

Error Client::Impl::follow(HopRequest& hr, const UrlParts& from, const std::string& firstHost, long code, int redirects,
                           std::string target) const {
  if (redirects > opt.maxRedirects) {
    return Error::New("stopped after " + std::to_string(opt.maxRedirects) + " redirects");
  }
  auto to = splitUrl(target);
  if (!to) return to.error();
  // Checked on every hop: an http start that reached https must not fall back to plain http.
  if (from.scheme == "https" && to->scheme != "https") {
    return Error::New("redirect from https to " + to->scheme + " refused");
  }
  // Like browsers: 301/302 turn a POST into a GET, 303 turns anything but HEAD into a GET.
  if ((code == 303 && hr.method != "HEAD") || ((code == 301 || code == 302) && hr.method == "POST")) {
    hr.method = "GET";
    hr.body.clear();
    std::erase_if(hr.headers,
                  [](const auto& h) { return iequals(h.first, "content-type") || iequals(h.first, "content-length"); });
  }
  // Credentials are for the host they were given for.
  if (!iequals(to->host, firstHost)) {
    std::erase_if(hr.headers,
                  [](const auto& h) { return iequals(h.first, "authorization") || iequals(h.first, "cookie"); });
  }
  hr.url = std::move(target);
  return {};
}

Client::Client(ClientOptions opt) : opt_(opt), impl_(std::make_unique<Impl>(std::move(opt))) {}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  return impl_->run(ctx, req, nullptr, maxBody);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const BodySink& sink) const {
  return impl_->run(ctx, req, &sink, 0);
}

Result<Response> Client::Get(const Context& ctx, const std::string& url, Headers headers, size_t maxBody) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(ctx, r, maxBody);
}

Result<Response> Client::Post(const Context& ctx, const std::string& url, std::string body, Headers headers,
                              size_t maxBody) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return Do(ctx, r, maxBody);
}

}  // namespace tervik::net
