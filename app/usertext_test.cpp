// The page's words for failures and programs' messages.
#include "app/usertext.h"

#include <gtest/gtest.h>

namespace tervik::app {
namespace {

TEST(ForUser, RawTailsBecomeRussianWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"подписка не скачалась: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "подписка не скачалась: соединение отклонено"},
      {"DNS: context deadline exceeded", "DNS: нет ответа вовремя"},
      {"служба не ответила на «status»: context deadline exceeded",
       "служба не ответила на «status»: нет ответа вовремя"},
      {"подписка не скачалась: Get \"https://[скрыто]\": Could not resolve host: [скрыто]",
       "подписка не скачалась: адрес не найден"},
      {"сервер обновлений: SSL certificate problem: self-signed certificate",
       "сервер обновлений: сертификат сервера не принят"},
      {"подписка не скачалась: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to [скрыто]",
       "подписка не скачалась: защищённое соединение не установилось"},
      {"подписка не скачалась: The requested URL returned error: 503",
       "подписка не скачалась: сервер ответил кодом 503"},
      {"диспетчер служб недоступен: No such file or directory", "диспетчер служб недоступен: файл не найден"},
      // Engine output over several lines: the first raw line starts the tail, the rest is in the log.
      {"ядро не запустилось: Xray 26.7.28 (Xray, Penetrates Everything.)\nFailed to start: main: failed to load config",
       "ядро не запустилось: подробности в журнале службы"},
      {"Connection timed out after 3001 milliseconds", "нет ответа вовремя"},
      // Russian texts, names in them included, stay as they are.
      {"служба tervik не отвечает", "служба tervik не отвечает"},
      {"HTTP: ответ 503", "HTTP: ответ 503"},
      {"ни один сервер не ответил: проверь интернет или выбери другой сервер",
       "ни один сервер не ответил: проверь интернет или выбери другой сервер"},
      {"подписка ответила 404", "подписка ответила 404"},
      {"профиль [скрыто] не найден", "профиль [скрыто] не найден"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForUser(c.in), c.want) << c.in;
}

TEST(OneLine, TrimmedJoinedRedactedAndCut) {
  EXPECT_EQ(OneLine("  systemctl start tervik.service: System has not been booted with systemd.\n"
                    "Failed to connect to bus: Host is down\n\n"),
            "systemctl start tervik.service: System has not been booted with systemd. Failed to connect to bus: "
            "Host is down");
  EXPECT_EQ(OneLine("\n\t \n"), "");
  // A share link a program echoes never reaches the page whole.
  auto s = OneLine("bad link vless://0a1b2c3d-1111-2222-3333-444455556666@203.0.113.9:443?x=y");
  EXPECT_EQ(s.find("203.0.113.9"), std::string::npos) << s;
  EXPECT_NE(s.find("[скрыто]"), std::string::npos) << s;
  // Long output is cut on a character boundary.
  std::string longRu;
  for (int i = 0; i < 400; ++i) longRu += "ж";
  auto cut = OneLine(longRu, 301);
  EXPECT_LE(cut.size(), 301u + std::string("…").size());
  EXPECT_EQ(cut.substr(cut.size() - std::string("…").size()), "…");
  EXPECT_EQ(cut.size() % 2, std::string("…").size() % 2) << "no half letter before the ellipsis";
  // Terminal colours and other control codes do not reach the page.
  EXPECT_EQ(OneLine("\x1b[1;31mошибка\x1b[0m\x07 здесь\x1b["), "ошибка здесь");
  // Invalid bytes do not pass.
  EXPECT_EQ(OneLine("a\xff"
                    "b"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace tervik::app
