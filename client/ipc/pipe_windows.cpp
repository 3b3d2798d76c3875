// The local endpoint over a Windows named pipe in byte mode, with overlapped I/O so that every wait
// is bounded and can be ended by Close.
//
// The access list decides who may open the pipe: LocalSystem and Administrators fully, interactive
// users read and write, nobody else. Interactive users are not given the right to create pipe
// instances (FILE_CREATE_PIPE_INSTANCE is part of generic write), or one of them could stand up an
// instance of his own and take the connections of another's window. Clients open the pipe at
// identification level only, so a process posing as the service cannot act as them.
//
// Places: each connection is served on its own thread, at most maxConnections at once, at most
// maxPerPeer of them by one account (the client process's user). While all are taken one more
// connection waits for a place and no instance listens, so further clients wait in WaitNamedPipe
// for one to come free: there are never more than maxConnections + 1 instances.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/pipe.h"
#include "client/net/sync.h"
#include "client/net/task.h"
#include "client/net/text.h"
#include "client/net/thread.h"
#include "client/net/win.h"

namespace tervik::ipc {

const char kSocketPath[] = R"(\\.\pipe\tervik)";

namespace {

using net::win::Handle;
using Clock = std::chrono::steady_clock;

// 0x12019b: read and write as GRGW would give them (FILE_GENERIC_READ | FILE_GENERIC_WRITE), less
// FILE_CREATE_PIPE_INSTANCE.
constexpr const wchar_t* kSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
constexpr DWORD kBuffer = 65536;
constexpr auto kStopGrace = std::chrono::milliseconds(500);

DWORD msUntil(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= INFINITE - 1 ? INFINITE - 1 : DWORD(left) + 1;
}

enum class Io { Done, TimedOut, Woken, Failed };

// One overlapped read or write on h, waited on until `until` or until `wake` (may be null) is set.
// A timed-out or woken operation is cancelled; if it completed meanwhile its bytes count (Done).
Io io(HANDLE h, HANDLE event, bool write, void* buf, DWORD len, DWORD& n, std::optional<Clock::time_point> until,
      HANDLE wake, DWORD& err) {
  OVERLAPPED ov{};
  ResetEvent(event);
  ov.hEvent = event;
  n = 0;
  BOOL ok = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) {
    err = GetLastError();
    return Io::Failed;
  }
  Io end = Io::Done;
  if (!ok || !HasOverlappedIoCompleted(&ov)) {
    HANDLE waits[2] = {event, wake};
    for (;;) {
      DWORD w = WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, msUntil(until));
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_TIMEOUT && until && Clock::now() < *until) continue;  // woke a little early
      end = w == WAIT_OBJECT_0 + 1 ? Io::Woken : Io::TimedOut;
      CancelIoEx(h, &ov);
      break;
    }
  }
  if (!GetOverlappedResult(h, &ov, &n, TRUE)) {
    err = GetLastError();
    if (err == ERROR_OPERATION_ABORTED && end != Io::Done) return end;
    return Io::Failed;
  }
  return Io::Done;
}

// Writes all of data; Done, or why not.
Io writeAll(HANDLE h, HANDLE event, std::string_view data, std::optional<Clock::time_point> until, HANDLE wake,
            DWORD& err) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size(), kBuffer));
    Io r = io(h, event, true, const_cast<char*>(data.data()), chunk, n, until, wake, err);
    if (r != Io::Done) return r;
    data.remove_prefix(n);
  }
  return Io::Done;
}

bool closedByPeer(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED;
}

Handle newEvent() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

struct Listener::Native {
  std::wstring name;
  PSECURITY_DESCRIPTOR sd = nullptr;  // for every further instance
  Handle first;                       // made by Listen, so that the name is ours from then on
  Handle stop;                        // set by Close
  ~Native() {
    if (sd) LocalFree(sd);
  }
};

namespace {

HANDLE createInstance(const Listener::Native& n, bool first) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = n.sd;
  sa.bInheritHandle = FALSE;
  // The bound on instances is kept by Serve; the count given here must be the same for every one.
  return CreateNamedPipeW(n.name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kBuffer, kBuffer, 0, &sa);
}

// The state that Serve's connection threads share with it.
struct Shared {
  const Handler& handler;
  const ServeOptions& opts;
  HANDLE stop;    // the listener's Close signal
  HANDLE places;  // a semaphore of maxConnections
  net::Mutex mu;
  net::CondVar cv;  // a connection thread ended
  size_t running GUARDED_BY(mu) = 0;
  std::map<std::wstring, size_t> perAccount GUARDED_BY(mu);  // connections in hand by the client's account
};

// The client's account (its user SID) for the share of places; a process whose token cannot be
// read counts on its own.
std::wstring accountOf(DWORD pid) {
  const std::wstring own = L"pid:" + std::to_wstring(pid);
  Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE tok = nullptr;
  if (!p.valid() || !OpenProcessToken(p.get(), TOKEN_QUERY, &tok)) return own;
  Handle token(tok);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return own;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return own;
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

void release(Shared& s, const std::wstring& who) {
  net::MutexLock lk(s.mu);
  auto it = s.perAccount.find(who);
  if (it != s.perAccount.end() && --it->second == 0) s.perAccount.erase(it);
}

// One connection, on its own thread: read the request within its limits, answer, close.
void serveOne(Shared& s, Handle pipe, Clock::time_point accepted, const std::wstring& who) {
  Handle event = newEvent();
  const auto deadline = accepted + s.opts.deadline;
  [&] {
    if (!event.valid()) return;
    auto readBy = std::min(Clock::now() + s.opts.requestTimeout, deadline);
    HANDLE wake = s.stop;
    FrameScanner scan(s.opts.maxRequest, s.opts.maxRequestValues);
    std::string text;
    char buf[4096];
    for (bool done = false; !done;) {
      DWORD n = 0, err = 0;
      Io r = io(pipe.get(), event.get(), false, buf, sizeof buf, n, readBy, wake, err);
      if (r == Io::Woken) {
        // Stopping: what is on its way is still read, briefly.
        wake = nullptr;
        readBy = std::min(readBy, Clock::now() + kStopGrace);
        continue;
      }
      if (r != Io::Done || n == 0) return;  // stalled, gone, or cut off by a limit
      switch (scan.feed(std::string_view(buf, n))) {
        case FrameScanner::More:
          continue;
        case FrameScanner::Done:
          text = scan.take();
          done = true;
          break;
        case FrameScanner::TooBig:
        case FrameScanner::Invalid:
          return;
      }
    }
    std::optional<Request> parsed = ParseRequest(text);
    if (!parsed) return;
    const Request& req = *parsed;
    Response resp;
    bool ok = net::RunSafeWith("сбой в команде {}: {}\n{}", net::Quote(req.Op), [&] { resp = s.handler(req); });
    if (!ok) {
      resp = Response{};
      resp.Error = kInternalError;
    }
    // A handler that outlived the connection's deadline gets no answer out; the client sees the failure.
    if (Clock::now() >= deadline) return;
    std::string out = core::Dump(ToJson(resp));
    out.push_back('\n');
    DWORD err = 0;
    if (writeAll(pipe.get(), event.get(), out, deadline, nullptr, err) != Io::Done) return;
    // The answer may still sit in the pipe's buffer; hold the instance until the client has read and
    // hung up (bytes after its request are read and dropped), briefly, so nothing is cut off.
    auto lingerBy = std::min(deadline, Clock::now() + s.opts.requestTimeout);
    for (;;) {
      DWORD n = 0;
      if (io(pipe.get(), event.get(), false, buf, sizeof buf, n, lingerBy, nullptr, err) != Io::Done || n == 0) break;
    }
  }();
  // The account's share goes back before the place does: the place lets the next connection in at
  // once, and one of the same account must not be counted against a share this one still held.
  pipe.reset();
  release(s, who);
  ReleaseSemaphore(s.places, 1, nullptr);
  net::MutexLock lk(s.mu);
  --s.running;
  s.cv.notifyAll();
}

}  // namespace

const Error& ErrNoService() {
  static const Error e = Error::New(kNoService);
  return e;
}

bool DefaultPeerAllowed(PeerId) { return true; }

Result<std::shared_ptr<Listener>> Listen(const std::string& path) {
  auto n = std::make_unique<Listener::Native>();
  n->name = net::win::Widen(path);
  if (n->name.empty()) return Error::New("имя канала пустое");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &n->sd, nullptr)) {
    return Error::New(fmt::format("права канала {}: {}", path, net::win::ErrorText(GetLastError())));
  }
  // Any instance of the name, waiting or busy, means a live server. The first-instance flag below
  // refuses it as well; this look comes first because wine does not keep to that flag.
  if (WaitNamedPipeW(n->name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Error::New(fmt::format("на {} уже отвечает другая служба", path));
  }
  n->first = Handle(createInstance(*n, true));
  if (!n->first.valid()) {
    DWORD e = GetLastError();
    // The first instance of a name that exists already: another process serves it.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) {
      return Error::New(fmt::format("на {} уже отвечает другая служба", path));
    }
    return Error::New(fmt::format("открытие {}: {}", path, net::win::ErrorText(e)));
  }
  n->stop = newEvent();
  if (!n->stop.valid()) return Error::New(fmt::format("событие: {}", net::win::ErrorText(GetLastError())));
  return std::shared_ptr<Listener>(new Listener(std::move(n), path));
}

Listener::Listener(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  SetEvent(native_->stop.get());
}

Error Serve(Listener& l, const Handler& handler, const Context& ctx, const ServeOptions& opts) {
  Listener::Native& n = *l.native_;
  Handle inst(n.first.release());
  if (l.closed_.load()) return Error();
  if (!inst.valid()) return Error::New("канал службы уже закрыт");  // an earlier Serve ended
  net::OnDone stopOnDone(ctx, [&l] { l.Close(); });

  const LONG max = LONG(std::clamp<size_t>(opts.maxConnections, 1, 1 << 20));
  // The one connection waiting for a place counts too.
  const size_t perAccount = std::clamp<size_t>(opts.maxPerPeer, 1, size_t(max) + 1);
  Handle places(CreateSemaphoreW(nullptr, max, max, nullptr));
  Handle event = newEvent();
  if (!places.valid() || !event.valid())
    return Error::New(fmt::format("семафор: {}", net::win::ErrorText(GetLastError())));
  Shared s{handler, opts, n.stop.get(), places.get(), {}, {}, 0, {}};
  Error result;

  // The instance clients connect to. Before a connected one is handed on or closed, its successor
  // is made, so that the name never lapses while Serve runs: a client that finds every instance
  // busy waits for one, but one that finds none is told there is no service.
  for (;;) {
    OVERLAPPED ov{};
    ResetEvent(event.get());
    ov.hEvent = event.get();
    bool connected = ConnectNamedPipe(inst.get(), &ov) != 0;
    DWORD e = connected ? 0 : GetLastError();
    if (e == ERROR_IO_PENDING) {
      HANDLE both[2] = {n.stop.get(), event.get()};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) CancelIoEx(inst.get(), &ov);
      DWORD ignored = 0;
      connected = GetOverlappedResult(inst.get(), &ov, &ignored, TRUE) != 0;
      e = connected ? 0 : GetLastError();
    } else if (e == ERROR_PIPE_CONNECTED) {
      connected = true;  // the client came between creation and the call
    }
    if (l.closed_.load()) break;
    const bool cameAndWent = !connected && (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE);
    if (!connected && !cameAndWent) {
      result = Error::New(fmt::format("приём соединения: {}", net::win::ErrorText(e)));
      break;
    }
    const auto accepted = Clock::now();
    ULONG pid = 0;
    bool allowed =
        connected && GetNamedPipeClientProcessId(inst.get(), &pid) && opts.allowPeer && opts.allowPeer(PeerId(pid));
    // One account holds at most its share of the places; beyond it a connection is closed at once
    // rather than made to wait, so it can never stand before another account's in the line.
    std::wstring who;
    if (allowed) {
      who = accountOf(pid);
      net::MutexLock lk(s.mu);
      size_t& held = s.perAccount[who];
      allowed = held < perAccount;
      if (allowed) {
        ++held;
      } else if (held == 0) {
        s.perAccount.erase(who);
      }
    }
    // Wait for a place; meanwhile this connection keeps the name alive. Past its deadline it goes.
    bool placed = false;
    if (allowed) {
      HANDLE waits[2] = {n.stop.get(), places.get()};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, msUntil(accepted + opts.deadline));
      placed = w == WAIT_OBJECT_0 + 1;
      if (!placed) release(s, who);
      if (w == WAIT_OBJECT_0) break;  // closed
    }
    Handle next(createInstance(n, false));
    if (!next.valid()) {
      DWORD ce = GetLastError();
      if (placed) {
        ReleaseSemaphore(places.get(), 1, nullptr);
        release(s, who);
      }
      result = Error::New(fmt::format("приём соединения: {}", net::win::ErrorText(ce)));
      break;
    }
    if (placed) {
      {
        net::MutexLock lk(s.mu);
        ++s.running;
      }
      try {
        auto pipe = std::make_shared<Handle>(std::move(inst));
        net::Detach([&s, pipe, accepted, who] { serveOne(s, std::move(*pipe), accepted, who); });
      } catch (const std::system_error&) {
        // No thread to be had: this one is closed unanswered, and the place comes back.
        ReleaseSemaphore(places.get(), 1, nullptr);
        release(s, who);
        net::MutexLock lk(s.mu);
        --s.running;
      }
    }
    inst = std::move(next);  // a refused, gone or expired connection is closed without a word
  }
  inst.reset();
  net::MutexLock lk(s.mu);
  while (s.running != 0) s.cv.wait(s.mu);
  return result;
}

Result<Response> Call(const Context& ctx, const Request& req, const std::string& path) {
  const std::wstring name = net::win::Widen(path);
  if (name.empty()) return ErrNoService();
  Handle pipe;
  {
    // The connect limit: 3 seconds, or the caller's deadline when that comes first.
    auto limit = Clock::now() + std::chrono::seconds(3);
    if (auto d = ctx.deadline(); d && *d < limit) limit = *d;
    for (;;) {
      if (ctx.done() || Clock::now() >= limit) return ErrNoService();
      pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      if (pipe.valid()) break;
      if (GetLastError() != ERROR_PIPE_BUSY) return ErrNoService();
      // Every instance is busy: wait for a free one within the limit, in short steps so that a
      // cancelled context is seen.
      WaitNamedPipeW(name.c_str(), std::min<DWORD>(50, msUntil(limit)));
    }
  }

  Handle wake = newEvent();
  Handle event = newEvent();
  if (!wake.valid() || !event.valid())
    return Error::New(fmt::format("событие: {}", net::win::ErrorText(GetLastError())));
  HANDLE w = wake.get();
  net::OnDone onDone(ctx, [w] { SetEvent(w); });
  auto until = ctx.deadline();
  auto ended = [&](Io r) -> Error {
    if (r == Io::TimedOut) return net::ErrDeadline();
    return !ctx.err().ok() ? ctx.err() : net::ErrCanceled();
  };

  std::string out = core::Dump(ToJson(req));
  out.push_back('\n');
  DWORD err = 0;
  if (Io r = writeAll(pipe.get(), event.get(), out, until, w, err); r != Io::Done) {
    if (r != Io::Failed) return ended(r);
    // Closed before the request was in: the service refused it or is stopping.
    if (closedByPeer(err)) return Error::New("служба закрыла соединение без ответа");
    return Error::New(fmt::format("отправка запроса службе: {}", net::win::ErrorText(err)));
  }

  FrameScanner scan(kMaxResponse);
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    Io r = io(pipe.get(), event.get(), false, buf, sizeof buf, n, until, w, err);
    if (r == Io::TimedOut || r == Io::Woken) return ended(r);
    if (r == Io::Failed && !closedByPeer(err)) {
      return Error::New(fmt::format("чтение ответа службы: {}", net::win::ErrorText(err)));
    }
    if (r == Io::Failed || n == 0) return Error::New("служба закрыла соединение без ответа");
    switch (scan.feed(std::string_view(buf, n))) {
      case FrameScanner::More:
        continue;
      case FrameScanner::Done: {
        std::optional<Response> resp = ParseResponse(scan.take());
        if (!resp) return Error::New("ответ службы не является JSON");
        return std::move(*resp);
      }
      case FrameScanner::TooBig:
        return Error::New("ответ службы слишком велик");
      case FrameScanner::Invalid:
        return Error::New("ответ службы не является JSON");
    }
  }
}

}  // namespace tervik::ipc
