/*
 * Runs the update code end to end with key pairs made at run time, so no private key is stored
 * here. sample() gives a well-formed manifest; a test alters it, signs Signed() with Keys, and
 * passes it to Verify with the matching public key or a wrong one. Parsing, key decoding and
 * version order are driven by tables whose case name or input goes into the trace, so a failure
 * names its row. Expected error texts are compared literally, which ties them to the wording in
 * the code under test.
 */
#include "client/core/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <random>

#include "client/core/base64.h"

using namespace tervik::core;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

constexpr const char* kHost = "tervik.example";
// The SHA-256 of "test", which the hashing tests rely on; the manifest tests need only its form of
// 64 hex digits. Its first digit is 9 and its last 8, so the tests that overwrite them with 0 and
// 9 really change the sum.
const std::string kSum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// An Ed25519 key pair made for the test.
struct Keys {
  EVP_PKEY* pkey = nullptr;
  std::string pub;
  // The checks are EXPECT because a constructor cannot hold ASSERT, which returns from the
  // function; a failure is reported and the code runs on.
  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &pkey), 1);
    EVP_PKEY_CTX_free(ctx);
    size_t n = 32;
    pub.resize(n);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &n), 1);
    pub.resize(n);
  }
  ~Keys() { EVP_PKEY_free(pkey); }
  // A copy would free the same pkey twice.
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Signs in one call with no digest named, as Ed25519 requires, and returns the text form that
  // Manifest::Sig holds: 64 bytes become 88 characters, the last two being padding.
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return Base64Encode(sig, Base64Alphabet::Standard, true);
  }
};

// A manifest that passes Verify once signed. Sig is left empty, so a test that needs one fills it
// after its other changes.
Manifest sample() {
  Manifest m;
  m.Version = "1.4.0";
  m.URL = std::string("https://") + kHost + "/app/linux/tervik-setup.deb";
  m.SHA256 = kSum;
  m.Notes = "Исправлено переподключение";
  return m;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char above 0x7f must be made
  // unsigned first.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Manifest, SignedMessageIsThePlatformsFormWithLowerCaseSum) {
  Manifest m = sample();
  m.SHA256 = upper(kSum);
  EXPECT_EQ(m.Signed(), std::string(kSignedHeader) + "1.4.0\nhttps://tervik.example/app/linux/tervik-setup.deb\n" +
                            kSum + "\nИсправлено переподключение");
  m.Notes.clear();
  // Empty notes still leave the line feed after the sum, so the message keeps its shape.
  EXPECT_EQ(m.Signed().back(), '\n');
}

TEST(Manifest, Verify) {
  Keys maker, other;
  const std::string wrongHost = "https://evil.example/app/tervik-setup.deb";
  // With the maker's key, a change made before signing carries a valid signature and so reaches
  // the sum and address checks. A change made after it must fail on the signature, except for the
  // letter case of the sum, which Signed() evens out.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> before;  // changes made before signing
    std::function<void(Manifest&)> after;   // changes made after signing
    std::string key = "maker";              // "maker", "other", "short", "empty"
    const char* want;                       // "" for success, else a part of the error
  };
  auto none = [](Manifest&) {};
  // u is captured by value because the returned lambda outlives this call.
  auto url = [](std::string u) { return [u](Manifest& m) { m.URL = u; }; };
  // The rows keep pointers from c_str(), so site must live, unchanged, as long as cases.
  const std::string site = "обновление не с сайта tervik.example";
  // The escaped rows count decodings: "%25252E" turns into "%252E", "%2E" and "." and is caught in
  // round 3, while the row with eleven 25s still holds a % after four decodings and is refused for
  // that.
  const Case cases[] = {
      {"good", none, none, "maker", ""},
      {"upper-case sum", [](Manifest& m) { m.SHA256 = upper(kSum); }, none, "maker", ""},
      {"sum case changed after signing", none, [](Manifest& m) { m.SHA256 = upper(kSum); }, "maker", ""},
      {"no notes", [](Manifest& m) { m.Notes.clear(); }, none, "maker", ""},
      {"query after the path", url("https://tervik.example/app/x.deb?v=2"), none, "maker", ""},
      {"sum of 63 digits", [](Manifest& m) { m.SHA256.pop_back(); }, none, "maker", site.c_str()},
      {"sum of 65 digits", [](Manifest& m) { m.SHA256 += "0"; }, none, "maker", site.c_str()},
      {"sum not hex", [](Manifest& m) { m.SHA256[10] = 'g'; }, none, "maker", site.c_str()},
      {"empty sum", [](Manifest& m) { m.SHA256.clear(); }, none, "maker", site.c_str()},
      {"another host", url(wrongHost), none, "maker", site.c_str()},
      {"host as a prefix of another", url("https://tervik.example.evil.com/app/x.deb"), none, "maker", site.c_str()},
      {"host as user information", url("https://tervik.example@evil.com/app/x.deb"), none, "maker", site.c_str()},
      {"another port", url("https://tervik.example:8443/app/x.deb"), none, "maker", site.c_str()},
      {"plain http", url("http://tervik.example/app/x.deb"), none, "maker", site.c_str()},
      {"upper-case scheme", url("HTTPS://tervik.example/app/x.deb"), none, "maker", site.c_str()},
      {"outside /app/", url("https://tervik.example/files/x.deb"), none, "maker", site.c_str()},
      {"/app without slash", url("https://tervik.example/app"), none, "maker", site.c_str()},
      {"/app/ itself", url("https://tervik.example/app/"), none, "maker", site.c_str()},
      {"/apps/", url("https://tervik.example/apps/x.deb"), none, "maker", site.c_str()},
      {"climbs out", url("https://tervik.example/app/../x.deb"), none, "maker", site.c_str()},
      {"climbs out escaped", url("https://tervik.example/app/%2e%2E/x.deb"), none, "maker", site.c_str()},
      {"backslash", url("https://tervik.example/app/..\\x.deb"), none, "maker", site.c_str()},
      {"climbs out escaped twice", url("https://tervik.example/app/%252e%252e/x.deb"), none, "maker", site.c_str()},
      {"climbs out escaped three times", url("https://tervik.example/app/%25252E%25252e/x.deb"), none, "maker",
       site.c_str()},
      {"one dot escaped twice", url("https://tervik.example/app/%252e/x.deb"), none, "maker", site.c_str()},
      {"backslash escaped twice", url("https://tervik.example/app/..%255cx.deb"), none, "maker", site.c_str()},
      {"NUL escaped", url("https://tervik.example/app/x.deb%00.txt"), none, "maker", site.c_str()},
      {"escaped past the decoding rounds", url("https://tervik.example/app/%25252525252525252525252e/x.deb"), none,
       "maker", site.c_str()},
      {"dots inside a name", url("https://tervik.example/app/tervik..1.deb"), none, "maker", ""},
      {"an escaped letter", url("https://tervik.example/app/tervik%2Dsetup.deb"), none, "maker", ""},
      {"blank in the path", url("https://tervik.example/app/x .deb"), none, "maker", site.c_str()},
      {"empty url", url(""), none, "maker", site.c_str()},
      {"wrong key", none, none, "other", "подпись обновления не сошлась"},
      {"version changed", none, [](Manifest& m) { m.Version = "9.9.9"; }, "maker", "подпись обновления не сошлась"},
      {"url changed", none, url("https://tervik.example/app/other.deb"), "maker", "подпись обновления не сошлась"},
      {"sum changed", none, [](Manifest& m) { m.SHA256[0] = '0'; }, "maker", "подпись обновления не сошлась"},
      {"notes changed", none, [](Manifest& m) { m.Notes += "!"; }, "maker", "подпись обновления не сошлась"},
      {"sig not base64", none, [](Manifest& m) { m.Sig = "не подпись"; }, "maker", "подпись обновления не сошлась"},
      {"sig unpadded", none,
       [](Manifest& m) {
         // The signature's 88 characters end in "==", so two pops leave the data whole and drop
         // just the padding.
         m.Sig.pop_back();
         m.Sig.pop_back();
       },
       "maker", "подпись обновления не сошлась"},
      {"sig empty", none, [](Manifest& m) { m.Sig.clear(); }, "maker", "подпись обновления не сошлась"},
      {"sig short", none, [](Manifest& m) { m.Sig = m.Sig.substr(0, 40); }, "maker", "подпись обновления не сошлась"},
      // The signature is checked before the origin: a forged manifest learns nothing about the rules.
      {"wrong key and host", url(wrongHost), none, "other", "подпись обновления не сошлась"},
      {"short key", none, none, "short", "в сборке нет ключа обновлений"},
      {"empty key", none, none, "empty", "в сборке нет ключа обновлений"},
      {"long key", none, none, "long", "в сборке нет ключа обновлений"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = sample();
    c.before(m);
    m.Sig = maker.sign(m.Signed());
    c.after(m);
    // short and long miss the required 32 bytes by one, with 31 and 33; a name not matched here,
    // such as empty, gives an empty key.
    std::string key = c.key == "maker"   ? maker.pub
                      : c.key == "other" ? other.pub
                      : c.key == "short" ? maker.pub.substr(0, 31)
                      : c.key == "long"  ? maker.pub + "x"
                                         : "";
    tervik::net::Error e = m.Verify(key, kHost);
    if (*c.want == 0) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      EXPECT_FALSE(e.ok());
      EXPECT_THAT(e.text(), HasSubstr(c.want));
    }
  }
}

TEST(Manifest, SignedForTheOtherPlatformNeverVerifies) {
  Keys maker;
  Manifest m = sample();
  std::string ours = m.Signed();
  // The body is kept and just the header replaced, so the refusal can come from nothing else.
  std::string theirs = kForeignHeader + ours.substr(std::string(kSignedHeader).size());
  m.Sig = maker.sign(theirs);
  tervik::net::Error e = m.Verify(maker.pub, kHost);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "подпись обновления не сошлась");
  // The same manifest passes with our own header, which rules out a bad key or address as the
  // cause.
  m.Sig = maker.sign(ours);
  EXPECT_TRUE(m.Verify(maker.pub, kHost).ok());
}

TEST(Manifest, VerifiesAgainstALoopbackMakerWithPort) {
  Keys maker;
  Manifest m = sample();
  m.URL = "https://127.0.0.1:8443/app/tervik-setup.deb";
  m.Sig = maker.sign(m.Signed());
  EXPECT_TRUE(m.Verify(maker.pub, "127.0.0.1:8443").ok());
  // The signature still holds; the address fails because the port stands where the expected prefix
  // has its slash.
  tervik::net::Error e = m.Verify(maker.pub, "127.0.0.1");
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.text(), HasSubstr("127.0.0.1"));
  EXPECT_FALSE(m.Verify(maker.pub, "").ok());
}

TEST(Manifest, Parse) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    Manifest want;
  };
  Manifest full = sample();
  // Parsing does not look at the signature's content, so any string will do here.
  full.Sig = "c2ln";
  const std::string fullBody = Dump(ToJson(full));
  // Deep but well inside the size limit, so only the depth bound refuses it.
  std::string deep = "{\"version\":\"1\",\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // The outer object is level one, so seven lists inside make eight, the most allowed, and the
  // eight lists of the next body make nine.
  std::string depth8 = "{\"version\":\"1\",\"x\":" + std::string(7, '[') + std::string(7, ']') + "}";
  std::string depth9 = "{\"version\":\"1\",\"x\":" + std::string(8, '[') + std::string(8, ']') + "}";
  std::string deepFew = "{\"x\":[[[[[[[1]]]]]]],\"version\":\"1\"}";
  // One string of 1 MiB: the cut at 65536 bytes falls inside it, leaving JSON with no closing
  // quote.
  std::string huge = "{\"version\":\"1\",\"notes\":\"" + std::string(1 << 20, 'a') + "\"}";
  // Here the cut falls in the blanks after the closing brace, so the object is still whole.
  std::string padded = fullBody + std::string(100000, ' ');
  Manifest v1;
  v1.Version = "1";
  Manifest bracketNotes;
  bracketNotes.Notes = std::string(50, '[');
  Manifest badUTF8;
  // The literal is split because a hex escape takes all hex digits that follow, and b would join
  // \xBD. A bad byte is expected to come back as U+FFFD, not as an error.
  badUTF8.Notes =
      "a\xEF\xBF\xBD"
      "b";
  const Case cases[] = {
      {"full", fullBody, true, full},
      {"unknown keys and nesting inside them", deepFew, true, v1},
      {"missing keys", "{}", true, Manifest{}},
      {"nulls", R"({"version":null,"url":null,"sha256":null,"notes":null,"sig":null})", true, Manifest{}},
      {"brackets inside a string do not nest", Dump(ToJson(bracketNotes)), true, bracketNotes},
      {"escaped quote inside a string", R"({"version":"1","notes":"\"[[[[[[[[[[[["})", true,
       [] {
         Manifest m;
         m.Version = "1";
         m.Notes = "\"[[[[[[[[[[[[";
         return m;
       }()},
      {"bad UTF-8 becomes U+FFFD",
       "{\"notes\":\"a\xff"
       "b\"}",
       true, badUTF8},
      {"valid manifest then padding past the limit", padded, true, full},
      {"version a number", R"({"version":1.2})", false, {}},
      {"url an object", R"({"url":{}})", false, {}},
      {"sha256 a list", R"({"sha256":["a"]})", false, {}},
      {"sig a boolean", R"({"sig":true})", false, {}},
      {"notes a number", R"({"notes":0})", false, {}},
      {"list at the top", "[]", false, {}},
      {"string at the top", "\"x\"", false, {}},
      {"number at the top", "18446744073709551616", false, {}},
      {"not JSON", "<html>502</html>", false, {}},
      {"empty", "", false, {}},
      {"cut off", fullBody.substr(0, fullBody.size() - 3), false, {}},
      {"trailing garbage", fullBody + "x", false, {}},
      {"huge", huge, false, {}},
      {"eight levels", depth8, true, v1},
      {"nine levels", depth9, false, {}},
      {"deep", deep, false, {}},
      {"deep unclosed", std::string(1 << 16, '['), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseManifest(c.body);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    // A row with the wrong outcome has already been reported; going on would read a value or an
    // error that is not there.
    if (r.ok() != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr("манифест обновления не читается: "));
    }
  }
}

TEST(Manifest, JsonKeysInOrderNotesLeftOutWhenEmpty) {
  Manifest m = sample();
  m.Sig = "c2ln";
  EXPECT_EQ(Dump(ToJson(m)),
            R"({"version":"1.4.0","url":"https://tervik.example/app/linux/tervik-setup.deb","sha256":")" + kSum +
                R"(","notes":"Исправлено переподключение","sig":"c2ln"})");
  m.Notes.clear();
  EXPECT_EQ(Dump(ToJson(m)).find("notes"), std::string::npos);
}

TEST(Manifest, SignedParsedAndVerified) {
  Keys maker;
  Manifest m = sample();
  // An upper-case sum travels through JSON unchanged, and Verify accepts it because both signing
  // and checking go through Signed().
  m.SHA256 = upper(kSum);
  m.Sig = maker.sign(m.Signed());
  auto r = ParseManifest(Dump(ToJson(m)));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Verify(maker.pub, kHost).ok());
}

TEST(UpdateKey, Decode) {
  Keys k;
  std::string good = Base64Encode(k.pub, Base64Alphabet::Standard, true);
  // 32 bytes make 11 groups of four characters, the last with one =, so cutting to 43 below
  // removes just the padding.
  ASSERT_EQ(good.size(), 44u);
  auto r = DecodeUpdateKey(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, k.pub);
  // The hex row consists of valid base64 characters: 64 of them decode to 48 bytes, so the length
  // check has to refuse it.
  const std::string bad[] = {
      "",
      good.substr(0, 43),                                                  // padding missing
      Base64Encode(k.pub.substr(0, 31), Base64Alphabet::Standard, true),   // 31 bytes
      Base64Encode(k.pub + "x", Base64Alphabet::Standard, true),           // 33 bytes
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",  // hex
      Base64Encode(k.pub, Base64Alphabet::URLSafe, true) + "-",
      " " + good,
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    auto e = DecodeUpdateKey(b);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "в этой сборке обновления выключены");
  }
}

TEST(UpdateKey, ManifestAddress) {
  EXPECT_EQ(ManifestURL("tervik.example"), std::string("https://tervik.example") + kManifestPath);
}

TEST(Version, Parts) {
  struct Case {
    const char* in;
    std::vector<int64_t> want;
  };
  // Reading stops at the first bad piece and keeps what came before: "1..2" gives {1}.
  // 9223372036854775807 is the largest value that fits, and one more ends the list.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2", {1, 2}},
      {" \tv1.2\n", {1, 2}},
      {"\u00a0"
       "1.2",
       {1, 2}},
      {"1.4.2-beta", {1, 4}},
      {"1.2.3-rc1", {1, 2}},
      {"1.2.3.4.5.6", {1, 2, 3, 4, 5, 6}},
      {"1..2", {1}},
      {"1.2.", {1, 2}},
      {".1", {}},
      {"v", {}},
      {"", {}},
      {"V1.2", {}},
      {"vv1", {}},
      {"v 1", {}},
      {"+1.2", {}},
      {"-1.2", {}},
      {"1.-2", {1}},
      {"1. 2", {1}},
      {"0x10", {}},
      {"007.08", {7, 8}},
      {"\xef\xbc\x91.2", {}},  // a full-width digit is no decimal digit here
      {"9223372036854775807.1", {9223372036854775807LL, 1}},
      {"9223372036854775808.1", {}},
      {"1.18446744073709551616.3", {1}},
      {"1.99999999999999999999999999999999", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(parts(c.in), ElementsAreArray(c.want));
  }
}

TEST(Version, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Unreadable pieces weigh as zeros: "1..2" is read as {1}, older than 1.0.5, and
  // 18446744073709551616 overflows to an empty list, older than 2.
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"v2", "1.99.99", true},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.0.1", "1.2", true},
      {"1.2.3", "1.2.3-rc1", true},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3", "1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {"1.2.3.4.5.6", "1.2.3.4.5", true},
      {"0.0.1", "", true},
      {"", "0.0.0", false},
      {"v", "0.0.1", false},
      {"1..2", "1.0.5", false},
      {"2", "18446744073709551616", true},
      {"9223372036854775807", "9223372036854775806", true},
      {"0.1.0", "garbage", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.want);
  }
}

TEST(Sha256, KnownSumsAndPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("test"), kSum);

  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = char(rng());
  const std::string whole = Sha256Hex(data);
  // SHA-256 works in blocks of 64 bytes, so 63, 64 and 65 end just before, on and after a block.
  // 63 does not divide the data: the last piece is 4 bytes, cut short by substr.
  for (size_t chunk : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), size_t(100000)}) {
    SCOPED_TRACE(chunk);
    Sha256 h;
    for (size_t i = 0; i < data.size(); i += chunk) h.Update(std::string_view(data).substr(i, chunk));
    auto d = h.HexDigest();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, whole);
    // The digest starts over afterwards.
    h.Update("test");
    EXPECT_EQ(*h.HexDigest(), kSum);
  }
  Sha256 a;
  a.Update("te");
  // The digest in progress moves along: "te" fed to a and "st" fed to b must add up to "test".
  Sha256 b = std::move(a);
  b.Update("st");
  EXPECT_EQ(*b.HexDigest(), kSum);
}

TEST(Sha256, SumMatchesIgnoringCase) {
  EXPECT_TRUE(SumMatches(kSum, kSum));
  EXPECT_TRUE(SumMatches(kSum, upper(kSum)));
  EXPECT_FALSE(SumMatches(kSum, kSum.substr(0, 63)));
  EXPECT_FALSE(SumMatches(kSum, kSum + "0"));
  // Equal strings, yet refused, because a digest must have 64 digits; this keeps a failed
  // Sha256Hex from matching an empty sum.
  EXPECT_FALSE(SumMatches("", ""));
  std::string other = kSum;
  other[63] = '9';
  EXPECT_FALSE(SumMatches(kSum, other));
}
