// The words for transport failures: a table of the raw texts curl, c-ares and the context give, and
// the real client's own failures against loopback servers mapped through the same function.
#include "client/net/failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/net/http.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/silent.h"
#include "client/net/testing/testca.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;

// The certificate rows also contain "ssl", so they fail if the TLS group is moved ahead of the
// certificate group in PlainFailure. "status 12345" gives "" because it holds neither "http
// status" nor "status code".
TEST(PlainFailure, MapsEachRawFailureToItsText) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "соединение отклонено"},
      {"Failed to connect to 10.0.0.1 port 443 after 0 ms: Connection refused", "соединение отклонено"},
      {"Connection timed out after 3001 milliseconds", "нет ответа вовремя"},
      {"Operation timed out after 8000 milliseconds with 0 bytes received", "нет ответа вовремя"},
      {"Failed to connect to 192.0.2.1 port 443 after 3000 ms: Timeout was reached", "нет ответа вовремя"},
      {"context deadline exceeded", "нет ответа вовремя"},
      {"timeout 8s exceeded", "нет ответа вовремя"},
      {"Timeout while contacting DNS servers", "нет ответа вовремя"},
      {"Could not resolve host: sub.provider.example", "адрес не найден"},
      {"lookup sub.provider.example on 127.0.0.53:53: no such host", "адрес не найден"},
      {"Domain name not found", "адрес не найден"},
      {"SSL certificate problem: self-signed certificate", "сертификат сервера не принят"},
      {"SSL certificate problem: unable to get local issuer certificate", "сертификат сервера не принят"},
      {"SSL certificate problem: certificate has expired", "сертификат сервера не принят"},
      {"SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "сертификат сервера не принят"},
      {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:443 ",
       "защищённое соединение не установилось"},
      {"error:0A00010B:SSL routines::wrong version number", "защищённое соединение не установилось"},
      {"TLS connect error: error:0A000410:SSL routines::sslv3 alert handshake failure",
       "защищённое соединение не установилось"},
      {"The requested URL returned error: 404", "сервер ответил кодом 404"},
      {"unexpected HTTP status 503", "сервер ответил кодом 503"},
      {"Recv failure: Connection reset by peer", "соединение оборвалось"},
      {"Empty reply from server", "соединение оборвалось"},
      {"Failed to connect to 203.0.113.1 port 443 after 1 ms: Network is unreachable", "сеть недоступна"},
      {"No such file or directory", "файл не найден"},
      {"Permission denied", "нет доступа"},
      // What is not a transport failure gets no word: the caller says what it will.
      {"invalid character 'x' looking for beginning of value", ""},
      {"status 12345", ""},
      {"", ""},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the raw text
  // names the row.
  for (const auto& c : cases) EXPECT_EQ(PlainFailure(c.raw), c.want) << c.raw;
}

// The client's own texts, whatever curl's version words them, land on the same words.
TEST(PlainFailure, TheClientsOwnFailures) {
  testing::HttpServer closed;
  // The URL is taken before stop, while the server still has its port. With nobody listening there
  // afterwards, the connection is refused.
  const std::string closedURL = closed.url() + "/";
  closed.stop();
  // Its case must end by the time limit, so this peer has to stay quiet for all of it.
  testing::SilentPort silent;
  testing::HttpsServer https;
  // The handler would give a good answer, so a client that accepted the certificate would succeed
  // and trip ASSERT_FALSE below.
  https.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  https.start();
  // This server speaks plain HTTP but is dialled with https below, so the client's TLS hello gets
  // an answer that is not TLS and the handshake fails.
  testing::HttpServer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  plain.start();

  // No extra CA is named here, so the test server's certificate has no issuer the client knows.
  ClientOptions quick;
  // The silent case waits until a limit runs out, so this bounds the test's length. When this
  // limit is the one that ends the request, the client's text starts with "timeout", which
  // PlainFailure finds.
  quick.timeout = 1500ms;
  struct Case {
    std::string url, want;
  } cases[] = {
      {closedURL, "соединение отклонено"},
      {"https://127.0.0.1:" + std::to_string(silent.port) + "/", "нет ответа вовремя"},
      {https.url() + "/", "сертификат сервера не принят"},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", "защищённое соединение не установилось"},
  };
  for (const auto& c : cases) {
    // A new Client for each case keeps pooled connections and TLS sessions from passing between
    // cases. The background context never ends, so the time limit comes from the client's options.
    auto r = Client(quick).Get(Context(), c.url);
    // An unexpected success ends the test here, since there would be no failure text to map.
    ASSERT_FALSE(r) << c.url;
    // On a mismatch the raw text is printed, which shows the wording that PlainFailure did not
    // place.
    EXPECT_EQ(PlainFailure(r.error().text()), c.want) << r.error().text();
  }
}

}  // namespace
}  // namespace tervik::net
