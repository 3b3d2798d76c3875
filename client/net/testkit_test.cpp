// The test kit itself: the loopback servers answer, the HTTPS one verifies against the test CA only,
// and temporary directories go away.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>

#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/net/testing/testca.h"

namespace tervik::net::testing {
namespace {

TEST(TestKit, HttpsServerVerifiesWithTheTestCA) {
  const TestCA& ca = TestCA::Shared();
  EXPECT_NE(ca.caPem().find("BEGIN CERTIFICATE"), std::string::npos);
  HttpsServer srv(ca);
  srv.server().Get("/hi",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("привет", "text/plain"); });
  srv.start();
  EXPECT_EQ(srv.url(), "https://127.0.0.1:" + std::to_string(srv.port()));

  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient c(host, srv.port());
    c.set_ca_cert_path(ca.caFile().c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Get("/hi");
    ASSERT_TRUE(res) << host << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "привет");
  }

  // Another CA's certificate is refused.
  TestCA other;
  httplib::SSLClient c("127.0.0.1", srv.port());
  c.set_ca_cert_path(other.caFile().c_str());
  c.enable_server_certificate_verification(true);
  EXPECT_FALSE(c.Get("/hi"));
}

TEST(TestKit, HttpServerStopsEvenIfNeverStarted) {
  {
    HttpServer idle;
    EXPECT_GT(idle.port(), 0);
  }
  HttpServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  httplib::Client c("127.0.0.1", srv.port());
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  srv.stop();
  srv.stop();
  EXPECT_FALSE(httplib::Client("127.0.0.1", srv.port()).Get("/"));
}

TEST(TestKit, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir d;
    path = d.path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(d.file("a/b"));
    d.write("a/b/c.txt", "данные");
    EXPECT_EQ(d.read("a/b/c.txt"), "данные");
    EXPECT_EQ(d.read("missing"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A forked child that exits normally does not take the parent's directory with it.
  TempDir shared;
  const std::string ca = TestCA::Shared().caFile();  // a static the child's exit destroys
  pid_t pid = fork();
  if (pid == 0) {
    { TempDir copy = TempDir(); }  // the child's own directories still go
    std::exit(0);                  // runs destructors of statics, not of `shared`
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(std::filesystem::exists(ca));
  EXPECT_TRUE(std::filesystem::exists(shared.path()));
}

}  // namespace
}  // namespace tervik::net::testing
