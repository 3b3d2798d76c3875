/*
 * Builds a throwaway certificate chain with OpenSSL: a self-signed P-256 CA and a server
 * certificate signed by it, both valid for about thirty days. The constructor makes the keys and
 * certificates in memory, then writes PEM files into the object's temporary directory, so the
 * paths it hands out last only as long as the object. A failed check throws std::runtime_error,
 * and the smart pointers release what was made so far.
 */
#include "client/net/testing/testca.h"

#include "client/net/ip.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tervik::net::testing {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// Takes value in OpenSSL's configuration syntax. For a self-signed certificate, issuer is cert
// itself. X509_add_ext stores a copy, so ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const std::string& altNames) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 DER bytes without a leading zero.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // A little in the past, so clocks of the test and of the checker never disagree.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tervik tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (!issuer) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), iss, NID_subject_key_identifier, "hash");
    // Copies the key identifier from the issuer, so the CA must already carry its own, which the
    // branch above gives it.
    addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    addExt(c.get(), iss, NID_subject_alt_name, altNames.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return c;
}

void writeCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "writing the certificate");
  bool ok = PEM_write_X509(f, c) == 1;
  // Closed before the check, so a failed write does not leak the handle when check throws.
  std::fclose(f);
  check(ok, "writing the certificate");
}

void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "writing the key");
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing the key");
}

}  // namespace

TestCA::TestCA() : TestCA(std::vector<std::string>{}) {}

TestCA::TestCA(const std::vector<std::string>& extraNames) {
  std::string alt = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : extraNames) {
    unsigned char buf[16];
    // Addresses and host names need different entry types, since verifiers match an address only
    // against IP entries; buf is just scratch space here.
    bool ip = net::IPLiteralBytes(n, buf) != 0;
    alt += (ip ? ",IP:" : ",DNS:") + n;
  }
  Key caKey = newKey();
  // With no issuer the CA signs itself, and alt goes unused in that branch.
  Cert ca = newCert(caKey.get(), "tervik test CA", nullptr, caKey.get(), alt);
  Key leafKey = newKey();
  Cert leaf = newCert(leafKey.get(), "localhost", ca.get(), caKey.get(), alt);
  ca_ = dir_.file("ca.pem");
  cert_ = dir_.file("cert.pem");
  key_ = dir_.file("key.pem");
  writeCert(ca_, ca.get());
  writeCert(cert_, leaf.get());
  // Only the server's key reaches the disk; the CA's key is gone once the constructor returns.
  writeKey(key_, leafKey.get());
}

std::string TestCA::caPem() const { return dir_.read("ca.pem"); }

const TestCA& TestCA::Shared() {
  // Initialised once even when threads race here; its directory is removed at normal process exit.
  static TestCA ca;
  return ca;
}

}  // namespace tervik::net::testing
