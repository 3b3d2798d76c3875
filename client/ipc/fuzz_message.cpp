// Bytes as a peer could send them on the socket: framed, parsed and read as both message kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/ipc/frame.h"
#include "client/ipc/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervik;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Feed in uneven pieces, as reads would deliver them.
  ipc::FrameScanner scan(1 << 16);
  ipc::FrameScanner::State st = ipc::FrameScanner::More;
  for (size_t at = 0, step = 1; at < in.size() && st == ipc::FrameScanner::More; at += step, step = step * 2 + 1) {
    st = scan.feed(in.substr(at, step));
  }
  if (st != ipc::FrameScanner::Done) return 0;
  core::Json j = core::Json::parse(scan.take(), nullptr, false);
  if (j.is_discarded()) return 0;
  ipc::Request q = ipc::RequestFromJson(j);
  ipc::Response r = ipc::ResponseFromJson(j);
  // What was read must write and read back to the same text.
  std::string qs = core::Dump(ipc::ToJson(q));
  if (core::Dump(ipc::ToJson(ipc::RequestFromJson(core::Json::parse(qs)))) != qs) __builtin_trap();
  std::string rs = core::Dump(ipc::ToJson(r));
  if (core::Dump(ipc::ToJson(ipc::ResponseFromJson(core::Json::parse(rs)))) != rs) __builtin_trap();
  return 0;
}
