// Any bytes through the bounded reader, against the library's own: what both accept is the same
// value; the bounded reader refuses for depth only what nests past the bound, and otherwise fails
// only where the library fails too (a lone surrogate escape, which it refuses and the bounded reader
// reads as U+FFFD, aside). Run on a small stack, so any recursion on the input's nesting would show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/fuzz_stack.h"
#include "client/core/json.h"
#include "client/net/text.h"

namespace {

using namespace tervik;

// Brackets outside strings: the depth of a valid text.
size_t depthOf(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void one(std::string_view text) {
  constexpr size_t kBound = 40;
  auto got = core::ParseBounded(text, kBound);
  auto whole = core::ParseBounded(text, kBound, core::Numbers::WholeAsIntegers);
  if (got.ok() != whole.ok()) __builtin_trap();
  // Both readers take a NUL byte as the end of the text, as nlohmann's lexer does: what follows it is
  // never read, so its brackets do not count.
  const bool deep = depthOf(text.substr(0, text.find('\0'))) > kBound;
  if (!got.ok() && got.error().Is(core::ErrTooDeep()) && !deep) __builtin_trap();
  if (got.ok() && deep) __builtin_trap();
  if (deep) return;  // the library's value could be too deep to compare on this stack

  const std::string clean = net::ValidUTF8(text);
  core::Json ref = core::Json::parse(clean, nullptr, false);
  const bool surrogate = clean.find("\\u") != std::string::npos;
  if (ref.is_discarded()) {
    if (got.ok() && !surrogate) __builtin_trap();
    return;
  }
  if (!got.ok()) __builtin_trap();
  if (core::Dump(*got) != core::Dump(ref)) __builtin_trap();
  // Whole numbers as integers changes how numbers are kept, never which ones there are.
  // (A number itself may change kind: -0.0 or 1e3 become integers.)
  const bool sameKind = whole->is_number() ? got->is_number() : whole->type() == got->type();
  if (!sameKind || whole->size() != got->size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::fuzzing::OnSmallStack([&] { one(text); });
  return 0;
}
