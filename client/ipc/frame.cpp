/*
 * Finds the end of one JSON object in text that arrives in chunks, checking its syntax on the way
 * without building values. feed keeps the text in buf_ and passes each byte to step once, resuming
 * at pos_. step works from mode_ (inside a token or between tokens), expect_ (what may come next)
 * and stack_ (the open brackets). The object is complete when stack_ empties, and any result but
 * More is final.
 */
#include "client/ipc/frame.h"

#include <cstring>

namespace tervik::ipc {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only the set of bytes is checked, so 1-2 passes as one number.
bool numberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

bool FrameScanner::open(char kind) {
  if (stack_.size() >= kMaxDepth) return false;
  stack_.push_back(kind);
  expect_ = kind == '{' ? KeyOrClose : ValueOrClose;
  return true;
}

bool FrameScanner::close(char kind) {
  if (stack_.empty() || stack_.back() != kind) return false;
  stack_.pop_back();
  expect_ = CommaOrClose;
  return true;
}

// Keys are not counted, containers are: {"a":[1,2]} makes 4, with the root counted in step.
bool FrameScanner::value(char c) {
  if (++values_ > maxValues_) {
    tooMany_ = true;
    return false;
  }
  switch (c) {
    case '{':
    case '[':
      return open(c);
    case '"':
      mode_ = String;
      key_ = false;
      return true;
    case 't':
      literal_ = "rue";
      mode_ = Literal;
      return true;
    case 'f':
      literal_ = "alse";
      mode_ = Literal;
      return true;
    case 'n':
      literal_ = "ull";
      mode_ = Literal;
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        mode_ = Number;
        return true;
      }
      return false;
  }
}

bool FrameScanner::step(char c) {
  switch (mode_) {
    case String:
      if (hex_ > 0) {
        --hex_;
        return hex(c);
      }
      if (escape_) {
        escape_ = false;
        if (c == 'u') {
          hex_ = 4;
          return true;
        }
        // strchr also finds the terminating zero, hence the second test.
        return std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0';
      }
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        mode_ = Between;
        expect_ = key_ ? Colon : CommaOrClose;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;  // control characters are never raw inside a string
      }
      return true;
    case Literal:
      if (c != *literal_) return false;
      if (*++literal_ == '\0') {
        mode_ = Between;
        expect_ = CommaOrClose;
      }
      return true;
    case Number:
      if (numberByte(c)) return true;
      // A number has no closing byte of its own: in {"a":12} the brace both ends the number and
      // closes the object.
      mode_ = Between;  // the number ended; c is the next token
      expect_ = CommaOrClose;
      break;
    case Between:
      break;
  }
  if (blank(c)) return true;
  switch (expect_) {
    case Begin:
      if (c != '{') return false;
      ++values_;
      return open(c);
    case KeyOrClose:
      // Allowed only right after the opening brace; after a comma expect_ is Key, so {"a":1,} is
      // refused.
      if (c == '}') return close('{');
      [[fallthrough]];
    case Key:
      if (c != '"') return false;
      mode_ = String;
      key_ = true;
      return true;
    case Colon:
      if (c != ':') return false;
      expect_ = Value;
      return true;
    case ValueOrClose:
      if (c == ']') return close('[');
      [[fallthrough]];
    case Value:
      return value(c);
    case CommaOrClose:
      if (c == ',') {
        // stack_ cannot be empty here, as feed stops at the byte that empties it.
        expect_ = stack_.back() == '{' ? Key : Value;
        return true;
      }
      return close(c == '}' ? '{' : c == ']' ? '[' : '\0');
  }
  return false;
}

FrameScanner::State FrameScanner::feed(std::string_view chunk) {
  if (state_ != More) return state_;
  buf_.append(chunk);
  for (; pos_ < buf_.size(); ++pos_) {
    const char c = buf_[pos_];
    if (expect_ == Begin && blank(c)) {
      start_ = pos_ + 1;  // leading blanks are not part of the value
      continue;
    }
    if (!step(c)) return state_ = tooMany_ ? TooBig : Invalid;
    if (stack_.empty()) {
      // Cut the tail first, while pos_ still fits the buffer: two blanks, {} and x give pos_ 3,
      // start_ 2 and the result {}. Bytes after the object are dropped.
      buf_.resize(pos_ + 1);
      buf_.erase(0, start_);
      return state_ = buf_.size() > cap_ ? TooBig : Done;
    }
  }
  if (buf_.size() > cap_) return state_ = TooBig;  // leading blanks count: they too are held
  return More;
}

}  // namespace tervik::ipc
