// Geolocation answers and their display text, and the engine's geo data files.
#include <sys/stat.h>

#include <cerrno>

#include <map>

#include <fmt/format.h>

#include "client/core/json.h"
#include "client/engine/core.h"
#include "client/net/text.h"

namespace tervik::engine {

namespace {

constexpr size_t kGeoBodyCap = 4096;

const std::map<std::string, std::string, std::less<>>& Countries() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"DE", "Германия"}, {"FR", "Франция"},   {"FI", "Финляндия"}, {"TR", "Турция"}, {"US", "США"},
      {"RU", "Россия"},   {"KZ", "Казахстан"}, {"SG", "Сингапур"},  {"JP", "Япония"}, {"IL", "Израиль"},
  };
  return table;
}

}  // namespace

Error CheckGeoFiles(const std::string& assetDir) {
  const std::vector<std::string> folders = AssetFolders(assetDir);
  for (const char* file : {"geoip.dat", "geosite.dat"}) {
    bool found = false;
    std::string looked;
    for (const std::string& dir : folders) {
      if (dir.empty()) continue;
      // As the engine looks: anything there but a missing file counts as found.
      struct stat st;
      if (::stat((dir + "/" + file).c_str(), &st) == 0 || errno != ENOENT) {
        found = true;
        break;
      }
      looked += (looked.empty() ? "" : ", ") + dir;
    }
    if (!found) return Error::New(fmt::format("нет файла {} для правил ядра: искал в {}", file, looked));
  }
  return Error();
}

std::string CountryName(std::string_view cc) {
  auto it = Countries().find(cc);
  return it == Countries().end() ? std::string() : it->second;
}

std::string Place::Text() const {
  std::string country(net::TrimSpace(Country));
  std::string city(net::TrimSpace(City));
  std::string cc(net::TrimSpace(CC));
  for (char& c : cc) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string name = CountryName(cc);
  if (name.empty()) name = country;
  if (name.empty()) return city;
  if (city.empty() || net::ToLower(city) == net::ToLower(name)) return name;
  return name + ", " + city;
}

void to_json(tervik::core::Json& j, const Place& p) {
  j = tervik::core::Json{{"ip", p.IP}, {"country", p.Country}, {"cc", p.CC}, {"city", p.City}, {"isp", p.ISP}};
}

void from_json(const tervik::core::Json& j, Place& p) {
  if (!j.is_object()) return;
  for (auto [key, to] :
       {std::pair{"ip", &p.IP}, {"country", &p.Country}, {"cc", &p.CC}, {"city", &p.City}, {"isp", &p.ISP}}) {
    tervik::core::Read(j, key, *to);
  }
}

Result<Place> ParseGeo(std::string_view body) {
  // A stray byte or a lone surrogate escape in an operator's or a city's name must not cost the
  // whole answer: both are read as U+FFFD, as a lenient JSON reader takes them.
  auto parsed = tervik::core::ParseBounded(body);
  if (!parsed.ok()) return parsed.error();
  const tervik::core::Json& j = *parsed;
  // A literal null decodes into nothing and so is an answer without a status.
  if (j.is_null()) return Error::New("сервис адресов не ответил");
  if (!j.is_object()) return Error::New("ответ сервиса адресов не объект JSON");
  // A key of the wrong type is a decoding error, as a typed decoder would report it.
  auto field = [&j](const char* key, std::string& to) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Error::New(std::string("поле \"") + key + "\" ответа сервиса адресов не текст");
    to = it->get<std::string>();
    return Error();
  };
  std::string status;
  Place p;
  for (auto [key, to] : {std::pair{"status", &status},
                         {"query", &p.IP},
                         {"country", &p.Country},
                         {"countryCode", &p.CC},
                         {"city", &p.City},
                         {"isp", &p.ISP}}) {
    if (Error e = field(key, *to); !e.ok()) return e;
  }
  if (status != "success" || p.IP.empty()) return Error::New("сервис адресов не ответил");
  return p;
}

Result<Place> GeoWith(const Context& ctx, const net::Client& client, const std::string& url) {
  auto resp = client.Get(ctx, url, {}, kGeoBodyCap);
  if (!resp) return resp.error();
  return ParseGeo(resp->body);
}

}  // namespace tervik::engine
