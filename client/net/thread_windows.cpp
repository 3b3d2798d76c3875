#include "client/net/thread.h"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tervik::net {

namespace {

unsigned __stdcall run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

void Detach(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
  uintptr_t h = _beginthreadex(nullptr, 0, run, owned.get(), 0, nullptr);
  if (h == 0) throw std::system_error(errno, std::generic_category(), "поток не запустился");
  owned.release();  // the thread owns it now
  ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace tervik::net
