// Finding the end of the first JSON value in a byte stream, so a reader takes exactly one value and
// leaves what follows it unread. Internal to the socket code; exposed for its tests and fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/json.h"

namespace tervik::ipc {

// Answers may carry a diagnostic report and every profile; requests are far smaller (ServeOptions).
inline constexpr size_t kMaxResponse = 16u << 20;
// Nesting beyond the JSON reader's own bound is refused as it arrives.
inline constexpr size_t kMaxDepth = core::kMaxJsonDepth;

// Fed chunk by chunk. Only an object can be a message, so anything else at the start is Invalid.
// The grammar is followed byte by byte (structure, strings and escapes, the letters of literals, the
// characters of numbers) so that a peer's text is refused at the first byte that no JSON object can
// continue with, rather than when its closing brace would have come. What is left to the JSON parser:
// the exact form of numbers and UTF-8.
class FrameScanner {
 public:
  enum State { More, Done, TooBig, Invalid };  // TooBig: above either bound

  // cap bounds the bytes; maxValues the values of every kind (each scalar, array and object counts
  // one), since a text of many tiny values, "[[],[],...]", takes some thirty times its size once read.
  explicit FrameScanner(size_t cap, size_t maxValues = SIZE_MAX) : cap_(cap), maxValues_(maxValues) {}

  State feed(std::string_view chunk);
  // The value's text, once feed gave Done.
  std::string take() { return std::move(buf_); }

 private:
  // What the next significant byte may be.
  enum Expect : uint8_t { Begin, KeyOrClose, Key, Colon, ValueOrClose, Value, CommaOrClose };
  // Inside a token, or between tokens.
  enum Mode : uint8_t { Between, String, Literal, Number };

  bool step(char c);  // false: no object can continue with c
  bool value(char c);
  bool open(char kind);
  bool close(char kind);

  size_t cap_;
  size_t maxValues_;
  size_t values_ = 0;
  bool tooMany_ = false;
  std::string buf_;
  size_t pos_ = 0;     // next byte of buf_ to scan
  size_t start_ = 0;   // where the value begins in buf_
  std::string stack_;  // '{' and '[' of the open containers
  Expect expect_ = Begin;
  Mode mode_ = Between;
  bool key_ = false;               // the string being read is a key
  bool escape_ = false;            // the last byte was a backslash inside a string
  uint8_t hex_ = 0;                // hex digits still due after \u
  const char* literal_ = nullptr;  // the rest of true, false or null
  State state_ = More;
};

}  // namespace tervik::ipc
