// Base64 with the exact rules the rest of the package leans on. Pure; safe on any thread.
//
// Decoding follows the usual strict-length, lenient-bits reading: carriage returns and line feeds are
// skipped anywhere; every other byte outside the alphabet fails; the padded form needs whole
// four-character groups with correct "=" padding and nothing after it; the unpadded form rejects any
// "="; leftover bits that are not zero are accepted. The whole text must be consumed to succeed.
#pragma once

#include <string>
#include <string_view>

#include "client/net/error.h"

namespace tervik::core {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  URLSafe,   // A-Z a-z 0-9 - _
};

// The decoded bytes, or "illegal base64 data at input byte N" (N counts from 0).
net::Result<std::string> Base64Decode(std::string_view s, Base64Alphabet alphabet, bool padded);

std::string Base64Encode(std::string_view s, Base64Alphabet alphabet, bool padded);

}  // namespace tervik::core
