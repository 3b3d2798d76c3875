#include "client/core/json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "client/net/text.h"

namespace tervik::core {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[at..at+3], or -1.
int hex4(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = hexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Rewrites every "\uXXXX" escape of a UTF-16 surrogate that is not half of a pair as "\ufffd", in
// place (both are six bytes). The JSON reader refuses such an escape, and one broken name must not
// cost a whole answer.
void replaceLoneSurrogates(std::string& s) {
  if (s.find("\\u") == std::string::npos) return;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != 'u') {
      ++i;  // a one-letter escape, possibly an escaped backslash
      continue;
    }
    int v = hex4(s, i + 2);
    if (v < 0) {
      ++i;  // malformed: the reader reports it
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int w = hex4(s, i + 8);
      if (w >= 0xDC00 && w <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) s.replace(i + 2, 4, "fffd");
    i += 5;
  }
}

// Builds the value from the reader's events without recursion and without the per-key lookup of an
// ordered object: members are collected in order and their repeats resolved once, at the object's
// end. Containers deeper than the bound stop the reading.
class Builder {
 public:
  Builder(size_t maxDepth, Numbers numbers) : maxDepth_(maxDepth), numbers_(numbers) {}

  // Objects of the array under this top-level key go to each instead of the result.
  void stream(const char* key, const std::function<void()>* restart, const std::function<void(Json&&)>* each) {
    streamKey_ = key;
    restart_ = restart;
    each_ = each;
  }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    if (numbers_ == Numbers::WholeAsIntegers && std::isfinite(v) && v == std::trunc(v)) {
      // 2^64 and -2^63 are exact doubles; the casts are defined strictly inside them.
      if (v >= 0 && v < 18446744073709551616.0) return put(Json(static_cast<Json::number_unsigned_t>(v)));
      if (v < 0 && v >= -9223372036854775808.0) return put(Json(static_cast<Json::number_integer_t>(v)));
    }
    return put(Json(v));
  }
  bool string(Json::string_t& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return put(Json::binary(std::move(b))); }

  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
    if (streamKey_ != nullptr && stack_.size() == 1 && k == streamKey_) (*restart_)();
    stack_.back().members.emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(object(f.members));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Json a = Json::array();
    a.get_ref<Json::array_t&>() = std::move(stack_.back().items);
    stack_.pop_back();
    return put(std::move(a));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = net::Error::New(e.what());
    return false;
  }

  // After a failed reading: why.
  net::Error error() const { return tooDeep_ ? ErrTooDeep() : error_.ok() ? net::Error::New("bad JSON") : error_; }
  Json take() { return std::move(root_); }

 private:
  using Members = std::vector<std::pair<std::string, Json>>;
  struct Frame {
    bool object = false;
    Members members;      // an object's, in reading order, repeats included
    Json::array_t items;  // an array's
  };

  bool open(bool object) {
    if (stack_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  bool put(Json v) {
    if (streamKey_ != nullptr && stack_.size() == 2 && !stack_[1].object && stack_[0].object && v.is_object() &&
        stack_[0].members.back().first == streamKey_) {
      (*each_)(std::move(v));
      return true;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.members.back().second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  // The object of the members: a repeated key keeps its first place and takes its last value. The
  // ordered object is filled in one go into reserved room, so no member is ever copied (its pairs
  // have a const key and so would be copied, deeply, whenever the room grew).
  static Json object(Members& m) {
    std::vector<bool> dead(m.size(), false);
    if (m.size() <= 16) {
      for (size_t i = 1; i < m.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
          if (!dead[k] && m[k].first == m[i].first) {
            m[k].second = std::move(m[i].second);
            dead[i] = true;
            break;
          }
        }
      }
    } else {
      // By hash first, so most members are told apart by one integer; members of one hash are then
      // ordered by key (in reading order among equal keys), so even keys made to collide cost
      // n log n and not n squared.
      std::vector<std::pair<size_t, uint32_t>> order(m.size());
      std::hash<std::string_view> hash;
      for (size_t i = 0; i < m.size(); ++i) order[i] = {hash(m[i].first), static_cast<uint32_t>(i)};
      std::sort(order.begin(), order.end());
      auto byKey = [&m](const std::pair<size_t, uint32_t>& a, const std::pair<size_t, uint32_t>& b) {
        int c = m[a.second].first.compare(m[b.second].first);
        return c < 0 || (c == 0 && a.second < b.second);
      };
      for (size_t i = 0; i < order.size();) {
        size_t end = i + 1;
        while (end < order.size() && order[end].first == order[i].first) ++end;
        if (end - i > 1) {
          std::sort(order.begin() + i, order.begin() + end, byKey);
          for (size_t r = i; r < end;) {
            size_t runEnd = r + 1;
            while (runEnd < end && m[order[runEnd].second].first == m[order[r].second].first) ++runEnd;
            if (runEnd - r > 1) {
              m[order[r].second].second = std::move(m[order[runEnd - 1].second].second);
              for (size_t k = r + 1; k < runEnd; ++k) dead[order[k].second] = true;
            }
            r = runEnd;
          }
        }
        i = end;
      }
    }
    Json j = Json::object();
    auto& obj = j.get_ref<Json::object_t&>();
    obj.reserve(m.size() - static_cast<size_t>(std::count(dead.begin(), dead.end(), true)));
    for (size_t i = 0; i < m.size(); ++i) {
      if (!dead[i]) obj.emplace_back(std::move(m[i].first), std::move(m[i].second));
    }
    return j;
  }

  size_t maxDepth_;
  Numbers numbers_;
  std::vector<Frame> stack_;
  Json root_;
  bool tooDeep_ = false;
  net::Error error_;
  const char* streamKey_ = nullptr;
  const std::function<void()>* restart_ = nullptr;
  const std::function<void(Json&&)>* each_ = nullptr;
};

// The reading of ParseBounded, with a builder set up by the caller.
net::Result<Json> parseWith(std::string_view text, Builder& b) {
  // Most documents are plain ASCII without escapes: they are read as they stand.
  std::string clean;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || text.find("\\u") != std::string_view::npos) {
    clean = ascii ? std::string(text) : net::ValidUTF8(text);
    replaceLoneSurrogates(clean);
    text = clean;
  }
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &b)) return b.error();
  } catch (const std::exception& e) {
    return net::Error::New(e.what());
  }
  return b.take();
}

}  // namespace

const net::Error& ErrTooDeep() {
  static const net::Error e = net::Error::New("exceeded max depth");
  return e;
}

net::Result<Json> ParseBounded(std::string_view text, size_t maxDepth, Numbers numbers) {
  Builder b(maxDepth, numbers);
  return parseWith(text, b);
}

net::Result<Json> ParseBoundedStreaming(std::string_view text, const char* key, const std::function<void()>& restart,
                                        const std::function<void(Json&&)>& each, size_t maxDepth) {
  Builder b(maxDepth, Numbers::AsWritten);
  b.stream(key, &restart, &each);
  return parseWith(text, b);
}

}  // namespace tervik::core
