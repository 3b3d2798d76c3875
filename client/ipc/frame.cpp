#include "client/ipc/frame.h"

namespace tervik::ipc {

FrameScanner::State FrameScanner::feed(std::string_view chunk) {
  if (state_ != More) return state_;
  buf_.append(chunk);
  for (; pos_ < buf_.size(); ++pos_) {
    char c = buf_[pos_];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') return state_ = Invalid;
      started_ = true;
      buf_.erase(0, pos_);  // drop the leading blanks
      pos_ = 0;
      depth_ = 1;
      continue;
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        buf_.resize(pos_ + 1);
        return state_ = buf_.size() > cap_ ? TooBig : Done;
      }
    }
  }
  if (buf_.size() > cap_) return state_ = TooBig;
  return More;
}

}  // namespace tervik::ipc
