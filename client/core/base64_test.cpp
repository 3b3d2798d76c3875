/*
 * Checks decoding against a table of fixed texts, including the exact error position for each
 * rejected one, then encodes and decodes generated bytes of many lengths. The round trip alone
 * could miss a mistake made the same way in both directions, so the table and two literal
 * encodings at the end pin the actual characters.
 */
#include "client/core/base64.h"

#include <gtest/gtest.h>

namespace tervik::core {
namespace {

constexpr auto Std = Base64Alphabet::Standard;
constexpr auto URL = Base64Alphabet::URLSafe;

struct DecodeCase {
  const char* in;
  Base64Alphabet alphabet;
  bool padded;
  const char* want;  // nullptr: must fail with wantErr
  // Rows that succeed leave this out; rows with a null want must set it, since the error text is
  // compared with it.
  const char* wantErr = nullptr;
};

TEST(Base64, DecodeTable) {
  const DecodeCase cases[] = {
      {"", Std, true, ""},
      {"", URL, false, ""},
      {"QUJD", Std, true, "ABC"},
      {"QUI=", Std, true, "AB"},
      {"QQ==", Std, true, "A"},
      {"QQ", Std, false, "A"},
      {"QUI", URL, false, "AB"},
      // Padded form needs whole groups and correct padding.
      {"QQ", Std, true, nullptr, "illegal base64 data at input byte 0"},
      {"QUJDRA", Std, true, nullptr, "illegal base64 data at input byte 4"},
      {"QQ=", Std, true, nullptr, "illegal base64 data at input byte 3"},
      {"Q===", Std, true, nullptr, "illegal base64 data at input byte 1"},
      {"QQ=x", Std, true, nullptr, "illegal base64 data at input byte 2"},
      {"QQ==QQ==", Std, true, nullptr, "illegal base64 data at input byte 4"},
      // Unpadded form rejects any "=" and a lone last character.
      {"QQ==", Std, false, nullptr, "illegal base64 data at input byte 2"},
      {"QUJDR", Std, false, nullptr, "illegal base64 data at input byte 4"},
      // Line breaks are skipped everywhere, other white space is not.
      {"QU\nJD", Std, true, "ABC"},
      {"QQ\r\n=\n=\r\n", Std, true, "A"},
      {"\r\nQUJD\n", URL, false, "ABC"},
      {"QU JD", Std, true, nullptr, "illegal base64 data at input byte 2"},
      {"QUJD\t", Std, false, nullptr, "illegal base64 data at input byte 4"},
      // Leftover bits that are not zero are accepted.
      {"QR==", Std, true, "A"},
      {"QUJ", Std, false, "AB"},
      // The alphabets differ in two characters.
      {"+/8=", Std, true, "\xfb\xff"},
      {"-_8=", URL, true, "\xfb\xff"},
      {"+/8=", URL, true, nullptr, "illegal base64 data at input byte 0"},
      {"-_8", Std, false, nullptr, "illegal base64 data at input byte 0"},
      {"QU*D", Std, true, nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.alphabet, c.padded);
    // Names the row in a failure message, as the checks below share the same lines for the whole
    // table.
    SCOPED_TRACE(testing::Message() << '"' << c.in << "\" std=" << (c.alphabet == Std) << " padded=" << c.padded);
    if (c.want != nullptr) {
      // ASSERT rather than EXPECT, because the next line reads the result's value, which exists
      // only on success.
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The comparison is with a C string, so expected bytes in the table cannot include a zero
      // byte.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << "decoded to " << *r;
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

TEST(Base64, EncodeRoundTripsEveryLengthAndForm) {
  std::string data;
  // The cast wraps the sums to one byte: 250, then 287 becomes 31. Since 37 is odd, the 64 bytes
  // are all different, with values above 127 among them.
  for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(i * 37 + 250));
  for (auto alphabet : {Std, URL}) {
    for (bool padded : {true, false}) {
      // Starts with empty input and goes through each remainder modulo 3, so every kind of tail is
      // encoded.
      for (size_t n = 0; n <= data.size(); ++n) {
        std::string in = data.substr(0, n);
        std::string enc = Base64Encode(in, alphabet, padded);
        // Four bytes encode to 8 characters padded but 6 unpadded; three bytes give 4 either way.
        EXPECT_EQ(enc.size() % 4 == 0, padded || n % 3 == 0) << n;
        auto dec = Base64Decode(enc, alphabet, padded);
        ASSERT_TRUE(dec.ok()) << enc;
        EXPECT_EQ(*dec, in);
      }
    }
  }
  // These bytes split into 62, 63 and 60, so both characters that differ between the alphabets
  // appear.
  EXPECT_EQ(Base64Encode("\xfb\xff", Std, true), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", URL, false), "-_8");
}

}  // namespace
}  // namespace tervik::core
