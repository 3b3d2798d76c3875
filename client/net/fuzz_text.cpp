// Text helpers meet outside input (subscription documents, names, error texts): no crash, and the
// outputs keep their promises for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/net/text.h"

using namespace tervik::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string valid = ValidUTF8(s);
  if (ValidUTF8(valid) != valid) std::abort();

  std::string q = Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  // Quoted text is valid UTF-8 and holds no raw control bytes.
  if (ValidUTF8(q) != q) std::abort();
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7F) std::abort();

  std::string_view t = TrimSpace(s);
  if (t.size() > s.size() || TrimSpace(t) != t) std::abort();
  for (std::string_view f : Fields(s))
    if (f.empty() || HasSpace(f)) std::abort();

  std::string low = ToLower(s);
  if (ToLower(low) != low) std::abort();
  return 0;
}
