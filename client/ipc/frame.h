// Finding the end of the first JSON value in a byte stream, so a reader takes exactly one value and
// leaves what follows it unread. Internal to the socket code; exposed for its tests and fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervik::ipc {

// Answers may carry a diagnostic report and every profile; requests are far smaller (ServeOptions).
inline constexpr size_t kMaxResponse = 16u << 20;

// Fed chunk by chunk. Only an object can be a message, so anything else at the start is Invalid.
// Only the nesting is tracked (strings and escapes included); the value's own syntax is left to the
// JSON parser.
class FrameScanner {
 public:
  enum State { More, Done, TooBig, Invalid };

  explicit FrameScanner(size_t cap) : cap_(cap) {}

  State feed(std::string_view chunk);
  // The value's text, once feed gave Done.
  std::string take() { return std::move(buf_); }

 private:
  size_t cap_;
  std::string buf_;
  size_t pos_ = 0;  // next byte of buf_ to scan
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
  size_t depth_ = 0;
  State state_ = More;
};

}  // namespace tervik::ipc
