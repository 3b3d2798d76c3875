// The named pipe on Windows (and under wine): exchanges, its access list, the client's process id, and
// the bounds per connection.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"

namespace tervik::ipc {
namespace {

using net::testing::Eventually;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the symbol
// tells the two apart. Tests branch on it where wine treats pipe access lists differently.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The first call asks for the length, the second fills the buffer. The size is passed explicitly,
// so no terminating null is counted and the result has none inside its length.
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The process id keeps test processes running side by side apart, the counter keeps names within
// one process apart: process 1234 gets a name ending in 1234-1, then 1234-2.
std::string uniqueName() {
  static std::atomic<int> n{0};
  return R"(\\.\pipe\tervik-test-)" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

Response okText(const std::string& text) {
  Response r;
  r.OK = true;
  r.Error = text;  // any text field serves to see what the handler had
  return r;
}

// A listener on its own name with Serve on a thread; closed and joined at the end.
class Server {
 public:
  // Listen runs here and not on the thread, so the pipe exists once the constructor returns and a
  // client may open it before Serve has begun to accept. If Listen fails, listener_ stays null and
  // the destructor has nothing to stop.
  Server(const std::string& name, Handler h, ServeOptions opts = {}) {
    auto l = Listen(name);
    if (!l.ok()) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_ = *l;
    // Serve holds the handler and the options by reference for its whole run, so the closure keeps
    // its own copies of them.
    served_ = std::async(std::launch::async,
                         [this, h = std::move(h), opts] { return Serve(*listener_, h, Context(), opts); });
  }
  // Close merely signals. The wait is in get, since Serve returns after its connection threads
  // have ended. Whatever a handler captures by reference must therefore be declared before the
  // Server, and a handler that blocks must be released before this runs.
  ~Server() {
    if (!listener_) return;
    listener_->Close();
    Error e = served_.get();
    EXPECT_TRUE(e.ok()) << e.text();
  }

 private:
  std::shared_ptr<Listener> listener_;
  std::future<Error> served_;
};

// A client that writes what a test wants and reads until the service closes, each step bounded.
class RawClient {
 public:
  // Makes one attempt and does not wait for a busy pipe as Call does; tests that may meet a busy
  // one retry with a new client.
  explicit RawClient(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    h_ = CreateFileW(wide(name).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Taken before CreateEventW, which may overwrite the thread's last error.
    err_ = h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    ev_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~RawClient() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    CloseHandle(ev_);
  }
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD error() const { return err_; }
  HANDLE handle() const { return h_; }

  // Write errors are not failures: the service may have closed halfway.
  void write(const std::string& data) {
    DWORD n = 0;
    (void)step(true, const_cast<char*>(data.data()), DWORD(data.size()), n);
  }
  // Up to and with the first line feed (or the end); nullopt if that takes more than 10 s a read.
  std::optional<std::string> readLine() {
    // Reads a byte at a time so that nothing after the line feed is consumed. If the service
    // closes first, what came so far is returned, possibly an empty string.
    std::string out;
    char c;
    while (out.empty() || out.back() != '\n') {
      DWORD n = 0;
      int r = step(false, &c, 1, n);
      if (r < 0) return std::nullopt;
      if (r == 0 || n == 0) break;
      out.push_back(c);
    }
    return out;
  }
  // Everything until the service closes; nullopt if it is still open after 10 s.
  std::optional<std::string> readToEnd() {
    // An empty string means closed without a byte sent, which is how tests recognise a refused
    // connection; nullopt means it was still open.
    std::string out;
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      int r = step(false, buf, sizeof buf, n);
      if (r < 0) return std::nullopt;
      if (r == 0 || n == 0) return out;
      out.append(buf, n);
    }
  }

 private:
  // 1 done, 0 failed (closed), -1 still pending after 10 s.
  int step(bool w, void* buf, DWORD len, DWORD& n) {
    // The OVERLAPPED lives on this stack frame, so no path may return while the operation is
    // pending.
    OVERLAPPED ov{};
    ResetEvent(ev_);
    ov.hEvent = ev_;
    BOOL ok = w ? WriteFile(h_, buf, len, nullptr, &ov) : ReadFile(h_, buf, len, nullptr, &ov);
    // A pipe the service has already closed fails here at once, without anything to wait for.
    if (!ok && GetLastError() != ERROR_IO_PENDING) return 0;
    if (WaitForSingleObject(ev_, 10000) != WAIT_OBJECT_0) {
      CancelIoEx(h_, &ov);
      // Cancelling is just a request; this waits until the operation has really ended, as the
      // system may write to ov and buf until then.
      GetOverlappedResult(h_, &ov, &n, TRUE);
      return -1;
    }
    // An operation that was pending and then broke off, as when the service hangs up during a
    // read, also counts as closed.
    return GetOverlappedResult(h_, &ov, &n, TRUE) ? 1 : 0;
  }

  HANDLE h_;
  HANDLE ev_;
  DWORD err_;
};

class PipeWindows : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test meets the pipe of another.
  std::string name = uniqueName();
};

TEST_F(PipeWindows, RoundTripCarriesTheRequestAndTheClientProcessId) {
  // Written on Serve's thread and read on this one, hence atomic. The peer check comes before the
  // handler, so the value is set by the time Call has its answer.
  std::atomic<uint32_t> peer{0};
  ServeOptions opts;
  opts.allowPeer = [&](PeerId pid) {
    peer = pid;
    return true;
  };
  Server s(
      name, [](const Request& r) { return okText(r.Op + "/" + r.ID + "/" + std::to_string(r.Sub.size())); }, opts);
  Request req;
  req.Op = "status";
  req.ID = "auto";
  // With the JSON around it this goes out as two writes, 65536 bytes and the rest, and takes the
  // service at least 25 reads of 4096.
  req.Sub = std::string(100000, 'x');  // far beyond one read and the pipe's buffers
  auto resp = Call(Context(), req, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->Error, "status/auto/100000");
  EXPECT_EQ(peer.load(), GetCurrentProcessId());
}

TEST_F(PipeWindows, OnlyTheFirstOfTwoRequestsIsAnswered) {
  std::atomic<int> calls{0};
  Server s(name, [&](const Request& r) {
    ++calls;
    return okText(r.Op);
  });
  {
    RawClient c(name);
    ASSERT_TRUE(c.open()) << c.error();
    // Both requests go in a single write, so the second is already on its way when the first is
    // answered. The service drops it while it waits for the client to hang up.
    c.write("{\"op\":\"one\"}\n{\"op\":\"two\"}\n");
    // Read as the real client does: up to the end of the first answer, then hang up.
    auto got = c.readLine();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "{\"ok\":true,\"error\":\"one\"}\n");
  }
  Request req;
  req.Op = "three";
  auto resp = Call(Context(), req, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "three");
  // The two are "one" and "three"; handling "two" would make it 3.
  EXPECT_EQ(calls.load(), 2) << "the second request of one connection was handled";
}

TEST_F(PipeWindows, AccessListIsTheServicesOwn) {
  Server s(name, [](const Request&) { return Response{}; });
  // READ_CONTROL is the right to read the security descriptor, which GetSecurityInfo needs below.
  RawClient c(name, READ_CONTROL | GENERIC_READ | GENERIC_WRITE);
  ASSERT_TRUE(c.open()) << c.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  // dacl points into the memory of sd, so sd is not freed until the entries have been checked.
  ASSERT_EQ(
      GetSecurityInfo(c.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
      DWORD(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  std::wstring sddl(text);
  LocalFree(text);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // This is the P in the D:P of the service's descriptor string.
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries must not apply";

  // Windows may store generic rights mapped to the file-specific ones; compare what they grant.
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  // The entries are compared by position, so this table must keep the order of the service's
  // descriptor string.
  struct Want {
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
  };
  const Want want[] = {
      {WinLocalSystemSid, FILE_ALL_ACCESS},
      {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
      // Read and write, but not the right to create another instance of the pipe.
      {WinInteractiveSid, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~ACCESS_MASK(FILE_CREATE_PIPE_INSTANCE)},
  };
  ASSERT_NE(dacl, nullptr);
  // A fourth entry would let in, or shut out, someone the table does not name.
  ASSERT_EQ(dacl->AceCount, 3) << std::string(sddl.begin(), sddl.end());
  for (DWORD i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    // The type is checked before SidStart is used, because other kinds of entry may be laid out
    // differently. SidStart is the first word of a SID stored in place, hence its address is
    // taken.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(want[i].who, nullptr, sid, &size));
    EXPECT_TRUE(EqualSid(&allowed->SidStart, sid)) << "entry " << i;
    ACCESS_MASK mask = allowed->Mask;
    // Turns GENERIC_ALL into FILE_ALL_ACCESS, so either form compares equal. The interactive entry
    // is specific already: 0x120089 | 0x120116 is 0x12019f, and without the 0x4 for creating
    // instances 0x12019b.
    MapGenericMask(&mask, &files);
    EXPECT_EQ(mask & ~ACCESS_MASK(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE), want[i].mask)
        << "entry " << i;
  }
  LocalFree(sd);
  // The text form, as the service sets it (on Windows generic rights may read back mapped).
  if (underWine()) {
    EXPECT_EQ(sddl, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)");
  }
}

TEST_F(PipeWindows, AnotherAccountIsRefused) {
  if (underWine()) GTEST_SKIP() << "wine does not enforce the access lists of pipes";
  Server s(name, [](const Request& r) { return okText(r.Op); });
  // This process's token with every group the access list names made deny-only plays an account
  // that is neither LocalSystem, an administrator nor an interactive user.
  HANDLE self = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &self));
  BYTE sids[3][SECURITY_MAX_SID_SIZE];
  // Each entry points into sids, which must live until the restricted token is made.
  SID_AND_ATTRIBUTES deny[3]{};
  const WELL_KNOWN_SID_TYPE kinds[3] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinInteractiveSid};
  for (int i = 0; i < 3; ++i) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(CreateWellKnownSid(kinds[i], nullptr, sids[i], &size));
    deny[i].Sid = sids[i];
  }
  HANDLE restricted = nullptr, imp = nullptr;
  // A deny-only group still matches entries that deny but no longer those that allow, so none of
  // the three entries grants this token anything.
  ASSERT_TRUE(CreateRestrictedToken(self, 0, 3, deny, 0, nullptr, 0, nullptr, &restricted));
  // A thread can take on only an impersonation token, while restricting the process's primary
  // token yields another primary one.
  ASSERT_TRUE(DuplicateTokenEx(restricted, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                               TokenImpersonation, &imp));
  // Affects this thread alone; the server's threads keep the process's own token.
  ASSERT_TRUE(SetThreadToken(nullptr, imp));
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Saved before RevertToSelf and the CloseHandle calls can change it.
  DWORD err = GetLastError();
  // Comes before the checks, since a failed ASSERT would leave the test with the thread still
  // restricted, and the Call below needs the process's own account.
  RevertToSelf();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  CloseHandle(imp);
  CloseHandle(restricted);
  CloseHandle(self);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, DWORD(ERROR_ACCESS_DENIED));
  // The process's own account still gets in.
  Request req;
  req.Op = "status";
  auto resp = Call(Context(), req, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "status");
}

TEST_F(PipeWindows, ManyCallsAtOnceWhileASlowCommandRuns) {
  // Holds the slow handler, and with it one connection thread, until the test lets it go.
  std::promise<void> release;
  auto released = release.get_future().share();
  Server s(name, [released](const Request& r) {
    if (r.Op == "slow") released.wait();
    return okText(r.Op + r.ID);
  });
  auto slow = std::async(std::launch::async, [&] {
    Request req;
    req.Op = "slow";
    return Call(Context(), req, name);
  });
  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 16; ++t) {
    calls.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 5; ++i) {
        Request req;
        req.Op = "status";
        // Distinct for every call, as i stays below 5: t = 3, i = 2 gives 32, and the last is 154.
        // An answer that reached the wrong client would show.
        req.ID = std::to_string(t * 10 + i);
        auto resp = Call(Context(), req, name);
        if (!resp.ok() || resp->Error != "status" + req.ID) return false;
      }
      return true;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // Set after all 80 short calls have ended, so none of them can have depended on the slow command
  // finishing.
  release.set_value();
  auto resp = slow.get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "slow");
}

TEST_F(PipeWindows, BadRequestsAreClosedWithoutAnswer) {
  ServeOptions opts;
  // Small enough that the first case, over 10000 bytes, exceeds it.
  opts.maxRequest = 4096;
  Server s(
      name, [](const Request& r) { return okText(r.Op); }, opts);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"larger than the bound", "{\"op\":\"" + std::string(10000, 'x') + "\"}\n"},
      {"nested too deep", "{\"op\":" + std::string(200, '[')},
      {"not an object", "[\"status\"]\n"},
      {"not JSON", "{not json}\n"},
      {"gone before the end", "{\"op\":\"sta"},
  };
  for (const auto& c : cases) {
    RawClient cl(name);
    ASSERT_TRUE(cl.open()) << c.what << ": " << cl.error();
    cl.write(c.bytes);
    // Leaving the loop body closes the handle, so the service's read fails with half a request in
    // hand.
    if (std::string(c.what) == "gone before the end") continue;  // the client just goes
    auto got = cl.readToEnd();
    ASSERT_TRUE(got.has_value()) << c.what << ": still open";
    EXPECT_EQ(*got, "") << c.what;
  }
  // The service is still there.
  Request req;
  // Also shows that the connections dropped above did not keep the service from taking new ones.
  req.Op = "after";
  auto resp = Call(Context(), req, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "after");
}

TEST_F(PipeWindows, SlowClientIsCutOffWhileAnotherIsServed) {
  ServeOptions opts;
  // The limit covers the whole request, not each read, and is far below the 10 s that readToEnd
  // allows.
  opts.requestTimeout = std::chrono::seconds(1);
  Server s(
      name, [](const Request& r) { return okText(r.Op); }, opts);
  RawClient slow(name);
  ASSERT_TRUE(slow.open()) << slow.error();
  slow.write("{\"op\":");  // and nothing more
  Request req;
  req.Op = "status";
  auto resp = Call(Context(), req, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "status");
  auto got = slow.readToEnd();
  ASSERT_TRUE(got.has_value()) << "the stalled client was not cut off";
  EXPECT_EQ(*got, "");
}

TEST_F(PipeWindows, InstancesAreBoundedAndClientsWaitForAFreeOne) {
  ServeOptions opts;
  // One place plus one connection waiting for it makes two instances at most.
  opts.maxConnections = 1;
  Server s(
      name, [](const Request& r) { return okText(r.Op); }, opts);
  // One connection holds the place and one waits for it; then no instance is left for a third.
  auto first = std::make_unique<RawClient>(name);
  ASSERT_TRUE(first->open()) << first->error();
  std::unique_ptr<RawClient> second;
  // The second instance is made once the first client has been accepted and given its place; until
  // then an open finds the pipe busy, so it is retried.
  ASSERT_TRUE(Eventually([&] {
    second = std::make_unique<RawClient>(name);
    return second->open();
  }));
  {
    RawClient third(name);
    EXPECT_FALSE(third.open());
    EXPECT_EQ(third.error(), DWORD(ERROR_PIPE_BUSY));
  }
  // Call finds the pipe busy and keeps trying for up to 3 seconds, which is the time the places
  // have to come free.
  auto waiting = std::async(std::launch::async, [&] {
    Request req;
    req.Op = "waited";
    return Call(Context(), req, name);
  });
  // The hang-up ends the read in the first connection's thread, which gives back its place; Serve
  // can then place the second and make a new instance for the waiting call.
  first.reset();  // the places come free; the waiting call gets one
  second.reset();
  auto resp = waiting.get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "waited");
}

TEST_F(PipeWindows, OneAccountHoldsOnlyItsShareOfPlaces) {
  ServeOptions opts;
  // Far more places than the share of 2, so a refusal below comes from the share and not from a
  // lack of places.
  opts.maxConnections = 8;
  opts.maxPerPeer = 2;
  opts.requestTimeout = std::chrono::seconds(60);  // a connection let in would stay open here
  Server s(
      name, [](const Request& r) { return okText(r.Op); }, opts);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back();
    ASSERT_TRUE(Eventually([&] {
      held.back() = std::make_unique<RawClient>(name);
      return held.back()->open();
    }));
    // An unfinished request keeps the connection's thread reading, and its share taken.
    held.back()->write("{");  // and stall
  }
  // Both of this account's places are taken (each counts once accepted): the next connection is
  // turned away at once rather than left waiting.
  ASSERT_TRUE(Eventually([&] {
    RawClient over(name);
    // Busy for the moment, as the next instance is not up yet; try again.
    if (!over.open()) return false;
    auto got = over.readToEnd();
    return got.has_value() && got->empty();
  }));
  // The shares come back when the service's threads notice the hang-up, not at once, so the call
  // below is retried.
  held.clear();
  Request req;
  req.Op = "after";
  ASSERT_TRUE(Eventually([&] {
    auto resp = Call(Context(), req, name);
    return resp.ok() && resp->Error == "after";
  }));
}

TEST_F(PipeWindows, SecondServerOnTheNameIsRefused) {
  {
    Server s(name, [](const Request&) { return okText("first"); });
    // Refused by the look that Listen takes with WaitNamedPipeW, which does not connect, so the
    // running server is not disturbed.
    auto second = Listen(name);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().text().find("уже отвечает другая служба"), std::string::npos) << second.error().text();
    Request req;
    auto resp = Call(Context(), req, name);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->Error, "first");
  }
  // Once the first has gone the name is free again.
  ASSERT_TRUE(Eventually([&] { return Listen(name).ok(); }));
}

TEST_F(PipeWindows, CrashIsAnsweredAndTheNextCallWorks) {
  Server s(name, [](const Request& r) -> Response {
    // Thrown on the connection's thread, where serveOne catches it and puts the internal error in
    // place of the answer.
    if (r.Op == "boom") throw std::runtime_error("сломалось");
    return okText(r.Op);
  });
  Request boom;
  boom.Op = "boom";
  auto resp = Call(Context(), boom, name);
  // The exchange itself succeeds; the failure is carried inside the response.
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_FALSE(resp->OK);
  EXPECT_EQ(resp->Error, kInternalError);
  Request next;
  next.Op = "next";
  resp = Call(Context(), next, name);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "next");
}

TEST_F(PipeWindows, RefusedPeerIsClosedWithoutAnswer) {
  ServeOptions opts;
  // Refused in Serve before a connection thread is started, so the handler never sees the request.
  opts.allowPeer = [](PeerId) { return false; };
  Server s(
      name, [](const Request& r) { return okText(r.Op); }, opts);
  Request req;
  req.Op = "status";
  auto resp = Call(Context(), req, name);
  ASSERT_FALSE(resp.ok());
  // The closure may strike while Call is writing or while it is reading; both give this same text.
  EXPECT_EQ(resp.error().text(), "служба закрыла соединение без ответа");
}

TEST_F(PipeWindows, CallWithoutServiceFailsWithTheFixedText) {
  // No instance of the name exists, so the open fails with something other than busy and Call
  // gives up without using its 3 seconds.
  auto resp = Call(Context(), Request{}, name);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrNoService()));
  EXPECT_EQ(resp.error().text(), kNoService);
}

TEST_F(PipeWindows, CallEndsWithItsContext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Server s(name, [released](const Request&) {
    released.wait();
    return okText("late");
  });
  // The handler is still blocked when this runs out, so it is the wait for the answer that ends.
  auto ctx = Context().WithTimeout(std::chrono::milliseconds(300));
  auto resp = Call(ctx, Request{}, name);
  // Must come before the asserts: a failed one leaves the test, and the Server's destructor would
  // then wait for a handler that nobody releases.
  release.set_value();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(net::ErrDeadline())) << resp.error().text();
}

TEST_F(PipeWindows, ClosingTheListenerFinishesAcceptedConnections) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto l = Listen(name);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::shared_ptr<Listener> listener = *l;
  auto served = std::async(std::launch::async, [&] {
    return Serve(*listener, [&](const Request& r) {
      // A promise can be set just once, so this handler serves a single request.
      entered.set_value();
      released.wait();
      return okText(r.Op);
    });
  });
  auto call = std::async(std::launch::async, [&] {
    Request req;
    req.Op = "inflight";
    return Call(Context(), req, name);
  });
  // Makes sure the request is inside the handler before the listener closes; otherwise the
  // connection might not have been accepted yet.
  entered.get_future().wait();
  // Closing before the release means the answer is written when the listener is already stopped.
  // Serve leaves its accept loop but waits for the running connection.
  listener->Close();
  release.set_value();
  auto resp = call.get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Error, "inflight");
  // A stop through Close is a normal end, not an error.
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace tervik::ipc
