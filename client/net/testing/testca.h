// A certificate authority made by the test itself, and a server certificate it signed for 127.0.0.1,
// ::1 and localhost. Everything is created in-process (OpenSSL) into PEM files in a temporary
// directory that goes with the object.
#pragma once

#include <string>
#include <vector>

#include "client/net/testing/tempdir.h"

namespace tervik::net::testing {

class TestCA {
 public:
  TestCA();
  // A CA whose server certificate also names these hosts and addresses (for stand-ins reached by a
  // name of their own, or at an address other than loopback).
  explicit TestCA(const std::vector<std::string>& extraNames);
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate to trust (ClientOptions::extraCAFile and the like).
  const std::string& caFile() const { return ca_; }
  // The server's certificate and private key.
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }
  // The CA certificate as PEM text.
  std::string caPem() const;

  // The process-wide instance, made on first use (one CA serves every test of a program).
  static const TestCA& Shared();

 private:
  TempDir dir_;
  std::string ca_, cert_, key_;
};

}  // namespace tervik::net::testing
