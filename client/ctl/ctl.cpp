/*
 * Implements the command-line client of the service: Run turns arguments into one request, sends
 * it and prints the answer. Parse checks the arguments against kCommands, RequestFor maps the
 * result to a service op, and Limit picks the deadline by that op. The Format functions lay out
 * the answer as Russian text, passing service strings through Printable, while --json output goes
 * through TerminalJSON instead. Answers go to out, error messages to err, and the exit code
 * separates bad usage from a failed operation.
 */
#include "client/ctl/ctl.h"

#include <fmt/format.h>

#include <ctime>
#include <ostream>

#include "client/core/json.h"
#include "client/ipc/pipe.h"

namespace tervik::ctl {

namespace {

using namespace std::chrono_literals;

// Pairs the word typed by the user with the op sent to the service; they can differ, as with "sub"
// and "set_sub". A non-null arg also makes the argument mandatory, while nullptr makes Parse
// refuse one.
struct Command {
  const char* word;
  const char* op;
  const char* arg;  // what the argument is, for the usage error; nullptr when none is taken
};

// A new entry that takes an argument also needs a line in RequestFor to carry it, and Usage lists
// the commands separately by hand.
constexpr Command kCommands[] = {
    {"status", "status", nullptr},
    {"connect", "connect", nullptr},
    {"disconnect", "disconnect", nullptr},
    {"select", "select", "ID или auto"},
    {"sub", "set_sub", "адрес подписки"},
    {"refresh", "refresh", nullptr},
    {"ping", "ping", nullptr},
    {"servers", "profiles", nullptr},
    {"check", "check", nullptr},
    {"routes", "routes", nullptr},
    {"diag", "diag", nullptr},
};

// Longer than any subscription address; the service would refuse an oversized request anyway.
constexpr size_t kMaxArg = 8192;
// Longest cell of the servers table; the names come from the subscription.
constexpr size_t kMaxCell = 40;

// Exact, case-sensitive match. The pointer refers to the constant table, so it stays valid after
// the call.
const Command* find(std::string_view word) {
  for (const auto& c : kCommands) {
    if (word == c.word) return &c;
  }
  return nullptr;
}

// An unknown state is shown as received, but through Printable.
std::string stateWord(const std::string& state) {
  if (state == "off") return "выключен";
  if (state == "connecting") return "подключается";
  if (state == "on") return "включён";
  if (state == "error") return "ошибка";
  return Printable(state);
}

// Takes seconds since the epoch and falls back to the bare number when the time cannot be
// converted or formatted.
std::string localTime(int64_t unix) {
  std::time_t t = std::time_t(unix);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::to_string(unix);
  return buf;
}

// The sign carries the meaning: positive is a measured time, negative means no answer, and zero
// means not measured yet.
std::string latency(int64_t ping) {
  if (ping > 0) return fmt::format("{} мс", ping);
  if (ping < 0) return "нет ответа";
  return "не замерен";
}

// Code points, for lining up columns of Cyrillic text.
size_t width(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a Cyrillic letter of
  // two bytes adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Makes a table cell of at most kMaxCell code points, the ellipsis included.
std::string cell(std::string_view s) {
  std::string p = Printable(s);
  if (width(p) <= kMaxCell) return p;
  size_t n = 0, i = 0;
  for (; i < p.size(); ++i) {
    // n advances only on the first byte of a character, so the loop stops at the start of the 40th
    // one. That keeps 39 whole characters, and the ellipsis makes 40.
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80 && n++ == kMaxCell - 1) break;
  }
  return p.substr(0, i) + "…";
}

std::string transportText(const std::string& op, const net::Error& e) {
  if (e.Is(ipc::ErrNoService())) return ipc::kNoService;
  return "служба не ответила на «" + op + "»: " + e.text();
}

// Avoids a blank line after text that already ends in a newline; empty text still yields one line
// end.
void endLine(std::ostream& o, const std::string& text) {
  o << text;
  if (text.empty() || text.back() != '\n') o << '\n';
}

// A full disk behind standard output must not look like success to a script.
bool written(std::ostream& out, std::ostream& err) {
  // The stream's state is tested after the flush, so a failure in an earlier write is caught here
  // as well.
  if (out.flush()) return true;
  err << "tervikctl: ответ не записан в стандартный вывод\n";
  return false;
}

}  // namespace

// Takes the service op, not the typed word: "set_sub" gets 75 seconds, whereas "sub" would fall
// through to the 15-second default.
net::Duration Limit(std::string_view op) {
  for (const char* o : {"connect", "select", "set_settings", "update_apply", "check", "diag"}) {
    if (op == o) return 120s;
  }
  for (const char* o : {"ping", "routes", "refresh", "set_sub", "update_check"}) {
    if (op == o) return 75s;
  }
  return 15s;
}

namespace {

// The length of the UTF-8 sequence at s[i] when it is a character a terminal would obey or that
// reorders or breaks the text around it; 0 otherwise. U+0080..U+009F: 8-bit controls, CSI among
// them. U+202A..U+202E, U+2066..U+2069, U+200E, U+200F, U+061C: bidi overrides, isolates and marks
// (a name could show its end first). U+2028, U+2029: line and paragraph separators.
size_t spoofingAt(std::string_view s, size_t i) {
  // Reads past the end give 0, which matches none of the ranges below, so a sequence cut short at
  // the end of the text is not reported.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (c == 0xD8 && at(1) == 0x9C) return 2;
  // The range A8..AE takes in both the separators U+2028 and U+2029 and the bidi controls
  // U+202A..U+202E; E2 80 AE, for instance, is U+202E.
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xA8 && at(2) <= 0xAE))) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
  return 0;
}

// The code point of a sequence spoofingAt found (two or three bytes of UTF-8).
unsigned codePoint(std::string_view seq) {
  auto b = [&](size_t k) { return unsigned(static_cast<unsigned char>(seq[k])); };
  // Two bytes carry 5 and 6 payload bits: D8 9C gives 0x600 | 0x1C, which is U+061C. The
  // three-byte form below carries 4, 6 and 6.
  if (seq.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

}  // namespace

// Replaces each control or reordering character with a single '?', so "\x1b[2J" becomes "?[2J" and
// the terminal does not act on it. With keepLines, newline and tab survive, but carriage return is
// still replaced. Other bytes are copied unchanged.
std::string Printable(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (keepLines && (c == '\n' || c == '\t')) {
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (size_t n = spoofingAt(s, i); n != 0) {
      out += '?';
      // The loop's own ++i accounts for the remaining byte of the sequence.
      i += n - 1;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Unlike Printable, this loses nothing: a JSON reader gets the same strings back. Bytes below 0x20
// need no case here, because JSON already requires them to be escaped inside strings.
std::string TerminalJSON(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    // Compact JSON holds these only inside strings, where \u escapes mean the same character.
    if (dumped[i] == 0x7F) {
      out += "\\u007f";
    } else if (size_t n = spoofingAt(dumped, i); n != 0) {
      // Four hex digits are enough, since the highest code point spoofingAt reports is U+2069.
      out += fmt::format("\\u{:04x}", codePoint(dumped.substr(i, n)));
      i += n - 1;
    } else {
      out += dumped[i];
    }
  }
  return out;
}

// Works in two steps: the loop separates options from words, then the words are checked against
// kCommands. Options may therefore stand before or after the command. An error returned here makes
// Run print the usage and exit with kExitUsage.
net::Result<Invocation> Parse(const std::vector<std::string>& args, const std::string& defaultSocket) {
  Invocation inv;
  inv.socket = defaultSocket;
  std::vector<std::string> words;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      // From here on each argument is a plain word, which lets a command's argument begin with a
      // dash.
      options = false;
    } else if (options && (a == "-h" || a == "--help")) {
      inv.help = true;
    } else if (options && a == "--json") {
      inv.json = true;
    } else if (options && a == "--socket") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return net::Error::New("после --socket нужен путь");
      // The next argument is taken whatever it looks like, even with a leading dash; when the
      // option is repeated, the last path wins.
      inv.socket = args[++i];
    } else if (options && a.rfind("--socket=", 0) == 0) {
      // 9 is the length of "--socket=". This branch has to precede the general dash check, which
      // would report the option as unknown.
      inv.socket = a.substr(9);
      if (inv.socket.empty()) return net::Error::New("после --socket нужен путь");
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here because of the size test; it counts as a word.
      return net::Error::New("неизвестный ключ «" + Printable(a) + "»");
    } else {
      words.push_back(a);
    }
  }
  // Checked after the loop, so help needs no command, yet a bad option beside it is still an
  // error.
  if (inv.help) return inv;
  if (words.empty()) return net::Error::New("не указана команда");
  const Command* c = find(words[0]);
  if (c == nullptr) return net::Error::New("неизвестная команда «" + Printable(words[0]) + "»");
  inv.command = c->word;
  // The count includes the command word itself: 2 for "select ID", 1 for "status".
  size_t want = c->arg ? 2 : 1;
  if (words.size() < want || (c->arg && words[1].empty())) {
    // c->arg cannot be null here: words is not empty, so a command without an argument always
    // meets its count of 1.
    return net::Error::New(fmt::format("команде {} нужен аргумент: {}", c->word, c->arg));
  }
  // With the count known to be exceeded, words[want] is the first surplus word.
  if (words.size() > want) return net::Error::New("лишний аргумент «" + Printable(words[want]) + "»");
  if (c->arg) {
    // The limit is in bytes, so Cyrillic text reaches it at about half as many letters.
    if (words[1].size() > kMaxArg) {
      return net::Error::New(fmt::format("аргумент команды {} длиннее {} байт", c->word, kMaxArg));
    }
    inv.arg = words[1];
  }
  return inv;
}

// Looks the command up again to get its op, then puts the argument in the field that op uses. The
// fallback to the bare word is not reached for a command accepted by Parse, which stores the
// table's own word.
ipc::Request RequestFor(const Invocation& inv, const std::string& window) {
  ipc::Request r;
  const Command* c = find(inv.command);
  r.Op = c ? c->op : inv.command;
  if (r.Op == "select") r.ID = inv.arg;
  if (r.Op == "set_sub") r.Sub = inv.arg;
  r.Window = window;
  return r;
}

std::string Usage() {
  return "Использование: tervikctl [--json] [--socket ПУТЬ] КОМАНДА [АРГУМЕНТ]\n"
         "\n"
         "Команды:\n"
         "  status          состояние службы\n"
         "  connect         подключиться\n"
         "  disconnect      отключиться\n"
         "  select ID|auto  выбрать профиль по ID или автоматический выбор\n"
         "  sub АДРЕС       добавить подписку по ссылке\n"
         "  refresh         обновить подписку\n"
         "  ping            замерить задержку профилей\n"
         "  servers         профили с задержками\n"
         "  check           самопроверка\n"
         "  routes          проверка маршрутов\n"
         "  diag            диагностический отчёт\n"
         "\n"
         "Ключи:\n"
         "  --json          ответ службы в JSON, как он пришёл\n"
         "  --socket ПУТЬ   сокет службы (по умолчанию " +
         std::string(ipc::kSocketPath) +
         ")\n"
         "  -h, --help      эта справка\n"
         "\n"
         "Код выхода: 0 успех, 1 служба ответила ошибкой или не ответила, 2 ошибка в команде.\n";
}

// Optional parts are left out when their value is empty, zero or absent, so the number of lines
// varies with the state.
std::string FormatStatus(const ipc::Status& s) {
  std::string o = "Состояние: " + stateWord(s.State) + "\n";
  if (!s.Error.empty()) o += "Ошибка: " + Printable(s.Error) + "\n";
  if (s.Current) {
    const ipc::Current& c = *s.Current;
    o += fmt::format("Профиль: {} · {} [{}], {}, {}\n", Printable(c.Title), Printable(c.Proto), Printable(c.ID),
                     c.Auto ? "выбран автоматически" : "выбран вручную", latency(c.Ping));
  }
  o += "Выбор: " + (s.Selected == "auto" ? std::string("авто") : Printable(s.Selected)) + "\n";
  if (s.Since != 0) o += "С: " + localTime(s.Since) + "\n";
  if (!s.ExitIP.empty()) o += "Выход: " + Printable(s.ExitIP) + "\n";
  // Shown only with the tunnel on; in other states the flag is left out rather than printed as
  // "нет".
  if (s.State == "on") o += std::string("IPv6 через туннель: ") + (s.IPv6 ? "да" : "нет") + "\n";
  if (s.Valve > 0) o += fmt::format("Сетей Valve мимо туннеля: {}\n", s.Valve);
  if (s.HasSub) {
    o += fmt::format("Подписка: есть, профилей: {}", s.Profiles);
    if (s.SubUpdated != 0) o += ", обновлена " + localTime(s.SubUpdated);
    o += "\n";
  } else {
    o += "Подписка: нет\n";
  }
  o += "Служба: версия " + Printable(s.Version) + "\n";
  if (s.Update) {
    o += "Доступно обновление: " + Printable(s.Update->Version);
    if (!s.Update->Notes.empty()) o += " (" + Printable(s.Update->Notes) + ")";
    o += "\n";
  }
  if (!s.Warnings.empty()) {
    o += "Предупреждения:\n";
    for (const auto& w : s.Warnings) o += "  " + Printable(w) + "\n";
  }
  return o;
}

// Lays out the profiles as an aligned table in three steps: choose the order, build the cells,
// then measure and pad the columns. Run uses it for "servers", "ping" and "sub".
std::string FormatServers(const ipc::Response& r) {
  if (r.Profiles.empty()) return "Профилей нет: добавьте подписку (tervikctl sub АДРЕС).\n";
  std::string selected = r.Status ? r.Status->Selected : "";

  // In the order the window shows them: group by group, each in subscription order; a profile whose
  // title is missing from the groups still comes, at the end.
  std::vector<const ipc::Profile*> order;
  // Marks profiles already placed, so a title repeated in Groups does not list them twice and the
  // last pass finds the ones left over.
  std::vector<bool> taken(r.Profiles.size(), false);
  for (const auto& g : r.Groups) {
    for (size_t i = 0; i < r.Profiles.size(); ++i) {
      if (!taken[i] && r.Profiles[i].Title == g) {
        order.push_back(&r.Profiles[i]);
        taken[i] = true;
      }
    }
  }
  for (size_t i = 0; i < r.Profiles.size(); ++i) {
    if (!taken[i]) order.push_back(&r.Profiles[i]);
  }

  std::vector<std::vector<std::string>> rows = {{"", "ID", "Группа", "Название", "Протокол", "Задержка"}};
  for (const ipc::Profile* p : order) {
    // The star compares the full ID, not the cell, which may have been shortened.
    rows.push_back(
        {p->ID == selected ? "*" : "", cell(p->ID), cell(p->Title), cell(p->Name), cell(p->Proto), latency(p->Ping)});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    // The heading row is measured too, so a column is never narrower than its title.
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string o;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The subtraction cannot wrap, because widths[c] is the maximum over these same rows. A
      // 2-wide cell in a 4-wide column gets 2 + 2 spaces; the star column is followed by one space
      // instead of two.
      if (c + 1 < row.size()) line += std::string(widths[c] - width(row[c]) + (c ? 2 : 1), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    o += line + "\n";
  }
  // In automatic mode selected holds the word "auto" rather than the ID of the profile in use, so
  // the mode is told on its own line.
  if (selected == "auto") o += "Выбор: авто\n";
  return o;
}

std::string FormatCheck(const std::vector<ipc::CheckItem>& items) {
  if (items.empty()) return "Проверка не дала строк.\n";
  std::string o;
  for (const auto& it : items) {
    o += fmt::format("[{}] {}: {}", it.OK ? "ok" : "!!", Printable(it.Name), Printable(it.Result));
    if (!it.Where.empty()) o += " (" + Printable(it.Where) + ")";
    o += "\n";
  }
  return o;
}

// Sends at most one request: usage errors and help return before call is used. Results go to out
// and failures to err, so a script can capture the answer separately.
int Run(const std::vector<std::string>& args, const Caller& call, std::ostream& out, std::ostream& err,
        const std::string& window, const std::string& defaultSocket) {
  auto inv = Parse(args, defaultSocket);
  if (!inv.ok()) {
    err << "tervikctl: " << inv.error().text() << "\n\n" << Usage();
    return kExitUsage;
  }
  if (inv->help) {
    out << Usage();
    return written(out, err) ? kExitOK : kExitFailed;
  }
  ipc::Request req = RequestFor(*inv, window);
  // A fresh limit per op, like the desktop program: the connect attempt inside Call is 3 s of it.
  auto got = call(net::Context().WithTimeout(Limit(req.Op)), req, inv->socket);
  // No answer arrived, so nothing is written to out, even with --json.
  if (!got.ok()) {
    err << Printable(transportText(req.Op, got.error())) << "\n";
    return kExitFailed;
  }
  const ipc::Response& r = *got;
  // Written before r.OK is examined, so a script using --json also receives the body of a refusal.
  if (inv->json) out << TerminalJSON(core::Dump(ipc::ToJson(r))) << "\n";
  if (!r.OK) {
    // The service's own text, as it came (it is already redacted there).
    err << Printable(r.Error.empty() ? "служба ответила отказом без текста" : r.Error) << "\n";
    return kExitFailed;
  }
  // A connect that ended without a tunnel is an ordinary answer for the window; for a script it is a
  // failure.
  bool connectFailed = req.Op == "connect" && r.Status && r.Status->State != "on";
  // Chosen by the typed command, not the op. Commands without a branch of their own, such as
  // "connect" and "refresh", print the status if the answer has one.
  if (!inv->json) {
    if (inv->command == "servers" || inv->command == "ping") {
      out << FormatServers(r);
    } else if (inv->command == "sub") {
      out << "Подписка сохранена.\n" << FormatServers(r);
    } else if (inv->command == "check" || inv->command == "routes") {
      out << FormatCheck(r.Check);
    } else if (inv->command == "diag") {
      // The report spans several lines, hence keepLines; endLine then closes it without doubling a
      // final newline.
      endLine(out, Printable(r.Text, true));
    } else if (r.Status) {
      out << FormatStatus(*r.Status);
    }
  }
  if (!written(out, err)) return kExitFailed;
  // The status has already been printed by now, so a failed connect shows it on out and the reason
  // on err. An answer without Status is not counted as a failure.
  if (connectFailed) {
    const std::string& e = r.Status->Error;
    err << (e.empty() ? "не подключилось: состояние «" + stateWord(r.Status->State) + "»" : Printable(e)) << "\n";
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace tervik::ctl
