// The updater's test fixture: signing keys made in the test, a loopback maker server over HTTPS,
// and a daemon whose scheduler records what it was asked to run.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "client/core/base64.h"
#include "client/core/subscription.h"
#include "client/core/update.h"
#include "client/net/testing/poll.h"
#include "client/service/commands.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/service/update_command.h"
#include "client/service/version.h"

namespace tervik::service::updatetest {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// An Ed25519 key pair made for the test.
struct Keys {
  // Owned by this object and freed in the destructor. Copying is deleted because two owners would
  // free the same key twice.
  EVP_PKEY* pkey = nullptr;
  std::string pub;

  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    // On input n is the size of the buffer, on output the number of bytes written. A raw Ed25519
    // public key is 32 bytes long.
    size_t n = 32;
    pub.resize(n);
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &n);
    pub.resize(n);
  }
  ~Keys() { EVP_PKEY_free(pkey); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Padded standard base64, the form the daemon's updateKey is given in: 32 bytes become 44
  // characters.
  std::string base64() const { return core::Base64Encode(pub, core::Base64Alphabet::Standard, true); }

  // Signs the text from Signed() as it is now, so call it after the last edit; a later change to a
  // signed field such as Notes breaks the signature.
  void sign(core::Manifest& m) const {
    std::string msg = m.Signed();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = sig.size();
    // No digest is named because Ed25519 does its own hashing. For the same reason the message
    // goes through the one-shot EVP_DigestSign and not through update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    m.Sig = core::Base64Encode(sig, core::Base64Alphabet::Standard, true);
  }
};

// The maker's web server: the manifest and the installer, each with a status the test sets; the
// installer can stall after its first bytes until the test lets it go.
struct MakerServer {
  net::testing::HttpsServer https;
  // Guards the plain fields below, which the test changes while handlers read them on server
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  std::string manifest;
  int manifestStatus = 200;
  bool manifestStalls = false;
  std::string installer;
  int installerStatus = 200;
  bool stall = false;
  // Shared by both stalled answers and not reset by the setters: once true, later stalls end right
  // after their first bytes.
  bool released = false;
  std::string userAgent;
  std::atomic<int> manifestHits{0}, installerHits{0};

  MakerServer() {
    https.server().Get(core::kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      // Counted on arrival, so answers with an error status and stalled ones count too.
      ++manifestHits;
      std::lock_guard lk(mu);
      userAgent = req.get_header_value("User-Agent");
      res.status = manifestStatus;
      if (!manifestStalls) {
        res.set_content(manifest, "application/json");
        return;
      }
      // Copied because the provider runs after this handler has returned and dropped the lock,
      // when the test may already have set another body.
      std::string body = manifest;
      res.set_chunked_content_provider("application/json", [this, body](size_t, httplib::DataSink& sink) {
        // At most 10 bytes go out, enough to start the answer but not to complete it.
        sink.write(body.data(), std::min<size_t>(body.size(), 10));
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [this] { return released; });
        // Returning false makes httplib abandon the answer, so the client sees a body that breaks
        // off.
        return false;
      });
    });
    https.server().Get("/app/linux/tervik-setup.deb", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before any stall, which lets a test use the counter as a sign that a download is
      // under way.
      ++installerHits;
      std::unique_lock lk(mu);
      res.status = installerStatus;
      if (!stall) {
        res.set_content(installer, "application/vnd.debian.binary-package");
        return;
      }
      std::string body = installer;
      res.set_chunked_content_provider("application/octet-stream", [this, body](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), std::min<size_t>(body.size(), 1000));
        std::unique_lock lk(mu);
        // Waits until the test releases it. The 20 s limit keeps a test that never does so from
        // hanging.
        cv.wait_for(lk, 20s, [this] { return released; });
        return false;
      });
    });
    https.start();
  }
  ~MakerServer() {
    {
      std::lock_guard lk(mu);
      // Stalled answers are released before the server stops; otherwise they could hold up the
      // shutdown until their wait runs out.
      released = true;
    }
    cv.notify_all();
    https.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(https.port()); }
  std::string installerURL() const { return "https://" + host() + "/app/linux/tervik-setup.deb"; }
  void setManifest(const core::Manifest& m, int status = 200) {
    std::lock_guard lk(mu);
    manifest = core::Dump(core::ToJson(m));
    manifestStatus = status;
  }
  // Serves the text exactly as given, so it can be something no Manifest could produce.
  void setRawManifest(std::string body, int status = 200, bool stalls = false) {
    std::lock_guard lk(mu);
    manifest = std::move(body);
    manifestStatus = status;
    manifestStalls = stalls;
  }
  // Leaves the manifest alone, so the bytes served can differ on purpose from the sum it names.
  void setInstaller(std::string body, int status = 200, bool stalls = false) {
    std::lock_guard lk(mu);
    installer = std::move(body);
    installerStatus = status;
    stall = stalls;
  }
};

// Adds one to the first number of the running version: 1.4.2 gives v2.0, and a version without
// numbers gives v1.0. The result stays newer whatever the build's version is.
inline std::string versionNewer() {
  auto p = core::parts(version());
  return "v" + std::to_string((p.empty() ? 0 : p[0]) + 1) + ".0";
}

// A fixed pattern that starts 7, 138, 13, so equal lengths give equal bytes and separate calls
// agree on the sum.
inline std::string installerBytes(size_t n = 20000) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

// A daemon that trusts the keys and talks to the server, with a scheduler that records.
struct Fixture {
  Keys keys;
  MakerServer server;
  DaemonEnv env;
  std::mutex runMu;
  std::vector<std::vector<std::string>> ran;
  // Queries for a running installation go here and not into ran, so tests can compare ran with the
  // installation commands alone.
  std::vector<std::vector<std::string>> asked;
  bool unitActive = false;
  ToolRun answer{{}, 0, ""};  // what the recording scheduler gives back: started, exit 0
  // Declared last and so destroyed first, while the server, the environment and the recording
  // lists it uses still exist.
  std::unique_ptr<Daemon> d;

  Fixture() {
    env.maker.host = server.host();
    env.maker.updateKey = keys.base64();
    // Stands in for running a process. It may be called from a daemon thread, hence the lock
    // around the lists.
    env.maker.run = [this](const std::vector<std::string>& argv) {
      std::lock_guard lk(runMu);
      // Whether an earlier installation still runs: 0 while it does, 3 (systemctl's "inactive") not.
      if (!argv.empty() && argv == UpdateRunningQuery()) {
        asked.push_back(argv);
        return ToolRun{{}, unitActive ? 0 : 3, ""};
      }
      ran.push_back(argv);
      return answer;
    };
  }
  Daemon& daemon() {
    // Made on first use, so a test can still change env, such as its timings or the installer cap,
    // before the daemon is built from it.
    if (!d) d = env.make();
    return *d;
  }
  DaemonPeer peer() { return DaemonPeer(daemon()); }

  core::Manifest manifest(const std::string& ver, const std::string& body) {
    core::Manifest m;
    m.Version = ver;
    m.URL = server.installerURL();
    m.SHA256 = core::Sha256Hex(body);
    m.Notes = "Исправлено переподключение";
    // Signed last, once the other fields are filled in.
    keys.sign(m);
    return m;
  }
  // A newer version on offer with its installer served.
  core::Manifest offer(const std::string& body = installerBytes()) {
    core::Manifest m = manifest(versionNewer(), body);
    server.setManifest(m);
    server.setInstaller(body);
    return m;
  }
  // Installations handed to the system: runs of the first of the platform's update commands.
  size_t scheduled() {
    std::lock_guard lk(runMu);
    // Counts the first command only, so an installation made of several commands counts once. The
    // path is part of the comparison, so a command for another file does not count.
    const auto first = UpdateCommands(installerPath()).front();
    return size_t(std::count(ran.begin(), ran.end(), first));
  }
  std::string installerPath() { return env.store.path(std::string("update/") + core::kInstallerName); }
  std::string markerPath() { return env.store.path("update/resume"); }
};

}  // namespace tervik::service::updatetest
