// Bytes as a peer could send them on the socket: framed, parsed and read as both message kinds. Run
// on a small stack, so reading that recursed on the message's nesting would show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/fuzz_stack.h"
#include "client/ipc/frame.h"
#include "client/ipc/messages.h"

namespace {

using namespace tervik;

void one(std::string_view in) {
  // Feed in uneven pieces, as reads would deliver them.
  ipc::FrameScanner scan(1 << 16);
  ipc::FrameScanner::State st = ipc::FrameScanner::More;
  for (size_t at = 0, step = 1; at < in.size() && st == ipc::FrameScanner::More; at += step, step = step * 2 + 1) {
    st = scan.feed(in.substr(at, step));
  }
  if (st != ipc::FrameScanner::Done) return;
  const std::string text = scan.take();
  auto q = ipc::ParseRequest(text);
  auto r = ipc::ParseResponse(text);
  if (q.has_value() != r.has_value()) __builtin_trap();
  if (!q) return;
  // What was read must write and read back to the same text.
  std::string qs = core::Dump(ipc::ToJson(*q));
  auto q2 = ipc::ParseRequest(qs);
  if (!q2 || core::Dump(ipc::ToJson(*q2)) != qs) __builtin_trap();
  std::string rs = core::Dump(ipc::ToJson(*r));
  auto r2 = ipc::ParseResponse(rs);
  if (!r2 || core::Dump(ipc::ToJson(*r2)) != rs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  core::fuzzing::OnSmallStack([&] { one(in); });
  return 0;
}
