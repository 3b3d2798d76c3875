// JSON with key order kept (records are written in their fixed key order), the one bounded reader
// for JSON that comes from outside, and the tolerant field readers every record decoder uses.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/error.h"

namespace tervik::core {

using Json = nlohmann::ordered_json;

// Compact form; invalid UTF-8 becomes U+FFFD instead of throwing.
inline std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
// Indented by two blanks.
inline std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Copying, comparing and writing a value recurse once per level of nesting; real documents nest a
// few levels, and this bound keeps every such walk far inside even a small thread stack. It leaves
// room above the 100 levels a share link's xhttp extra value may have, for the documents that
// carry one (a profile, the stored subscription, the engine configuration).
inline constexpr size_t kMaxJsonDepth = 128;

// How numbers written with a fraction or an exponent are kept.
enum class Numbers {
  AsWritten,        // 1e3 stays the floating-point 1000.0
  WholeAsIntegers,  // 1e3 and 1000.0 become the integer 1000; 1.5 stays 1.5
};

// The error of a text nested deeper than the bound ("exceeded max depth"); compare with Is.
const net::Error& ErrTooDeep();

// Reads JSON text from outside: a file, a peer, an answer from the network. Never throws. The cost
// is linear in the size of the text (a key repeated in one object keeps its first place and its
// last value, as Json::parse does, without the quadratic member lookup of an ordered object), and
// nothing recurses on the depth of the input: a text nested more than maxDepth levels fails with
// ErrTooDeep before it is built. Bad UTF-8 bytes and lone UTF-16 surrogate escapes ("\ud800") are
// read as U+FFFD, so one broken text does not cost the whole document. Other errors carry the JSON
// reader's own text ("[json.exception.parse_error.101] parse error at line 1, ...").
net::Result<Json> ParseBounded(std::string_view text, size_t maxDepth = kMaxJsonDepth,
                               Numbers numbers = Numbers::AsWritten);

// ParseBounded for a large document that is mostly one list: each object of the array under the
// top-level key is handed to each as soon as it is read, and left out of the result, so the
// document never stands whole as a tree. restart is called at every appearance of the key (a
// repeated key keeps its last value, so only the objects handed after the last call count).
// Other elements of that array, and everything else, stay in the result.
net::Result<Json> ParseBoundedStreaming(std::string_view text, const char* key, const std::function<void()>& restart,
                                        const std::function<void(Json&&)>& each, size_t maxDepth = kMaxJsonDepth);

// Tolerant field readers, the one set for every record. The target changes only when the key is
// there with a value of the right type; a missing key, a value of another type and a number out of
// the target's range leave it as it was. `j` may be any value: only an object has keys.

inline void Read(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

inline void Read(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

// An integer that fits T; a number with a fraction (even 2.0), a text or a number out of range
// leaves the target.
template <std::integral T>
requires(!std::same_as<T, bool>) void Read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number_unsigned()) {
    auto v = it->template get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(v);
  } else if (it->is_number_integer()) {
    auto v = it->template get<int64_t>();
    if (v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      out = static_cast<T>(v);
    }
  }
}

// A list: null empties it, a value other than an array leaves it, and in an array each element is
// read on its own, an element of another type giving the element's zero value (the rest of the
// list still counts).
template <class T, class F>
void ReadList(const Json& j, const char* key, std::vector<T>& out, F decode) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) return;
  std::vector<T> v;
  v.reserve(it->size());
  for (const Json& e : *it) v.push_back(decode(e));
  out = std::move(v);
}

// A list of texts under the list rule: an element that is not a text is the empty text.
inline void Read(const Json& j, const char* key, std::vector<std::string>& out) {
  ReadList(j, key, out, [](const Json& e) { return e.is_string() ? e.get<std::string>() : std::string(); });
}

// A reference to a record: null clears it, an object decodes into a fresh record, any other value
// leaves it.
template <class T, class F>
void ReadRef(const Json& j, const char* key, std::optional<T>& out, F decode) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
  } else if (it->is_object()) {
    out = decode(*it);
  }
}

}  // namespace tervik::core
