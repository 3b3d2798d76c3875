#include "client/engine/tunenv_testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client/core/base64.h"
#include "client/net/testing/poll.h"

namespace tervik::engine::testing {

namespace {

using tervik::sysnet::testing::NetNs;

constexpr int kFirstServerPort = 8388;

// Connects from the calling thread's network namespace, so it has to be called inside the one
// where the address exists.
bool Reaches(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// sizeof counts the closing zero of the literal, hence the minus one: the index runs from 0 to 35.
// The result has 23 characters, prefix included.
std::string RandomPassword() {
  std::random_device rd;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = "pw-";
  for (int i = 0; i < 20; i++) s += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return s;
}

// DNS over HTTPS carries the query in the body of a POST, or in URL-safe base64 in the "dns"
// parameter of a GET. A parameter that does not decode gives an empty query.
std::string DnsBody(const httplib::Request& req) {
  if (req.method == "POST") return req.body;
  auto raw = tervik::core::Base64Decode(req.get_param_value("dns"), tervik::core::Base64Alphabet::URLSafe, false);
  return raw.ok() ? *raw : std::string();
}

}  // namespace

// Returns null with the reason in `why` when the machine lacks something or the set-up fails. In
// the second case the half-built environment is destroyed on return, so the destructor has to cope
// with members that were never set.
std::unique_ptr<TunEnv> TunEnv::Create(int servers, std::string* why) {
  if (geteuid() != 0) {
    *why = "the tunnel environment needs root";
    return nullptr;
  }
  for (const char* prog : {"/usr/bin/v2ray", "/usr/bin/ss-server"}) {
    if (access(prog, X_OK) != 0) {
      *why = std::string(prog) + " is not installed";
      return nullptr;
    }
  }
  if (tervik::sysnet::testing::Run({"nft", "--version"}).status != 0) {
    *why = "nft is not installed";
    return nullptr;
  }
  std::unique_ptr<TunEnv> env(new TunEnv());
  if (!env->setUp(servers, why)) return nullptr;
  return env;
}

// Resolver files of earlier runs whose namespace is gone (a run killed before its clean-up).
void SweepEtc() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/etc/netns", ec)) {
    std::string n = e.path().filename().string();
    // Both conditions matter: the prefix spares directories of other owners, and the namespace
    // test spares those of runs still going on.
    if (n.rfind("tvkplat-", 0) == 0 && !std::filesystem::exists("/run/netns/" + n)) {
      std::error_code rec;
      std::filesystem::remove_all(e.path(), rec);
    }
  }
}

bool TunEnv::setUp(int servers, std::string* why) {
  SweepEtc();
  client_ = NetNs::Create(why);
  if (!client_) return false;
  internet_ = NetNs::Create(why);
  if (!internet_) return false;
  // Names live inside the namespaces, so they cannot clash with another test's.
  bool ok = client_->Ip({"link", "add", "tv0", "type", "veth", "peer", "name", "tv1", "netns", internet_->name()}) &&
            client_->Ip({"addr", "add", "10.200.0.2/30", "dev", "tv0"}) && client_->Ip({"link", "set", "tv0", "up"}) &&
            client_->Ip({"route", "add", "default", "via", "10.200.0.1"}) &&
            internet_->Ip({"addr", "add", "10.200.0.1/30", "dev", "tv1"}) &&
            internet_->Ip({"link", "set", "tv1", "up"});
  for (const char* ip : {"1.1.1.1", "8.8.8.8", kProbeIP, kServerIP, kDnsIP}) {
    ok = ok && internet_->Ip({"addr", "add", std::string(ip) + "/32", "dev", "lo"});
  }
  if (!ok) {
    *why = "the namespaces' links did not come up";
    return false;
  }

  // Programs started in the internet namespace by `ip netns exec` see this file as /etc/resolv.conf.
  etcDir_ = "/etc/netns/" + internet_->name();
  std::error_code ec;
  std::filesystem::create_directories(etcDir_, ec);
  std::ofstream resolv(etcDir_ + "/resolv.conf");
  resolv << "nameserver " << kDnsIP << "\n";
  resolv.close();
  if (ec || !resolv) {
    *why = "cannot write " + etcDir_;
    return false;
  }

  // The client machine's system resolver is the tunnel's DNS address, as once the service has
  // pointed it there.
  clientEtc_ = "/etc/netns/" + client_->name();
  std::filesystem::create_directories(clientEtc_, ec);
  std::ofstream clientResolvFile(clientResolv());
  clientResolvFile << "nameserver 172.19.0.2\noptions timeout:2 attempts:2\n";
  clientResolvFile.close();
  if (ec || !clientResolvFile) {
    *why = "cannot write " + clientEtc_;
    return false;
  }

  ca_ = std::make_unique<tervik::net::testing::TestCA>(
      std::vector<std::string>{kProbeHost, kProbeIP, "1.1.1.1", "8.8.8.8"});
  const tervik::net::testing::DnsNames names{{kProbeHost, {kProbeIP}}};
  https_ = std::make_unique<httplib::SSLServer>(ca_->certFile().c_str(), ca_->keyFile().c_str());
  https_->Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
    {
      tervik::net::MutexLock lk(peerMu_);
      lastPeer_ = req.remote_addr;
    }
    probeHits_++;
    res.status = 204;
  });
  auto doh = [this, names](const httplib::Request& req, httplib::Response& res) {
    dohQueries_++;
    std::string answer = tervik::net::testing::DnsAnswer(names, DnsBody(req));
    if (answer.empty()) {
      res.status = 400;
      return;
    }
    res.set_content(answer, "application/dns-message");
  };
  https_->Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
    std::string links;
    for (size_t i = 0; i < servers_.size(); i++) links += ShareLink(i, "Машина " + std::to_string(i)) + "\n";
    res.set_content(tervik::core::Base64Encode(links, tervik::core::Base64Alphabet::Standard, true), "text/plain");
  });
  https_->Post("/dns-query", doh);
  https_->Get("/dns-query", doh);
  https_->set_tcp_nodelay(true);
  bool bound = internet_->In([this] { return https_->bind_to_port("0.0.0.0", 443); });
  if (!bound) {
    *why = "the HTTPS stand-in cannot bind port 443";
    return false;
  }
  httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
  if (!tervik::net::testing::Eventually([this] { return https_->is_running(); })) {
    *why = "the HTTPS stand-in does not run";
    return false;
  }
  http_ = std::make_unique<httplib::Server>();
  http_->Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
    probeHits_++;
    res.status = 204;
  });
  http_->set_tcp_nodelay(true);
  if (!internet_->In([this] { return http_->bind_to_port("0.0.0.0", 80); })) {
    *why = "the HTTP stand-in cannot bind port 80";
    return false;
  }
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  if (!tervik::net::testing::Eventually([this] { return http_->is_running(); })) {
    *why = "the HTTP stand-in does not run";
    return false;
  }
  try {
    dns_ =
        internet_->In([&] { return std::make_unique<tervik::net::testing::DnsStandIn>(names, false, "0.0.0.0", 53); });
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  for (int i = 0; i < servers; i++) {
    if (!startServer(kFirstServerPort + i, why)) return false;
  }
  return true;
}

bool TunEnv::startServer(int port, std::string* why) {
  Server s;
  s.port = port;
  s.password = RandomPassword();
  std::vector<std::string> args{"ip",       "netns",   "exec", internet_->name(),    "ss-server",
                                "-s",       kServerIP, "-p",   std::to_string(port), "-k",
                                s.password, "-m",      kMethod};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // A test killed outright leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp("ip", argv.data());
    _exit(127);
  }
  s.pid = pid;
  servers_.push_back(s);
  bool up = internet_->In([port] {
    return tervik::net::testing::Eventually([port] { return Reaches(kServerIP, port); }, std::chrono::seconds(5));
  });
  if (!up) {
    *why = "ss-server on port " + std::to_string(port) + " did not open";
    return false;
  }
  return true;
}

TunEnv::~TunEnv() {
  for (size_t i = 0; i < servers_.size(); i++) KillServer(i);
  if (https_) https_->stop();
  if (httpsThread_.joinable()) httpsThread_.join();
  if (http_) http_->stop();
  if (httpThread_.joinable()) httpThread_.join();
  for (const std::string& etc : {etcDir_, clientEtc_}) {
    std::error_code ec;
    if (!etc.empty()) std::filesystem::remove_all(etc, ec);
  }
  dns_.reset();
  if (client_) DropNftTable();
  internet_.reset();
  client_.reset();
}

// Both use the host name, so a probe needs a name lookup as well as a connection.
tervik::core::Endpoints TunEnv::endpoints() const {
  tervik::core::Endpoints e;
  e.connectivityHTTPS = "https://" + std::string(kProbeHost) + "/generate_204";
  e.connectivityHTTP = "http://" + std::string(kProbeHost) + "/generate_204";
  return e;
}

// The table name is the one HasNftTable looks for, so the tests see the table this launcher makes.
Launcher TunEnv::launcher() const {
  return {TERVIK_TUN_LAUNCHER_PATH, "--netns", client_->name(), "--ca", caFile(), "--table", kTunTable};
}

StartOptions TunEnv::startOptions() const {
  StartOptions o;
  o.launcher = launcher();
  o.endpoints = endpoints();
  o.extraCAFile = caFile();
  return o;
}

std::string TunEnv::LastProbePeer() const {
  tervik::net::MutexLock lk(peerMu_);
  return lastPeer_;
}

std::string TunEnv::SubscriptionURL() const { return "https://" + std::string(kProbeIP) + "/sub"; }

std::string TunEnv::ShareLink(size_t i, const std::string& name) const {
  const Server& s = servers_.at(i);
  std::string user =
      tervik::core::Base64Encode(std::string(kMethod) + ":" + s.password, tervik::core::Base64Alphabet::URLSafe, false);
  std::string frag;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      frag += static_cast<char>(c);
    } else {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      frag += b;
    }
  }
  return "ss://" + user + "@" + kServerIP + ":" + std::to_string(s.port) + "#" + frag;
}

void TunEnv::KillServer(size_t i) {
  Server& s = servers_.at(i);
  if (s.pid <= 0) return;
  kill(s.pid, SIGKILL);
  while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {}
  s.pid = -1;
}

tervik::sysnet::testing::RunResult TunEnv::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", client_->name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return tervik::sysnet::testing::Run(full);
}

bool TunEnv::RouteIntoTunnel() const {
  return client_->Ip({"route", "add", "0.0.0.0/1", "dev", "tervik"}) &&
         client_->Ip({"route", "add", "128.0.0.0/1", "dev", "tervik"});
}

// Any failure of the command reads as "no table", not just a missing one.
bool TunEnv::HasNftTable() const { return Run({"nft", "list", "table", "ip", kTunTable}).status == 0; }

void TunEnv::DropNftTable() const {
  if (HasNftTable()) Run({"nft", "delete", "table", "ip", kTunTable});
}

void UseResolver(const std::string& file) {
  if (unshare(CLONE_FS | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
      mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot give the thread its resolver file: " + std::string(std::strerror(errno)));
  }
}

// Finds direct children only, by reading the parent pid from each process's stat file in /proc.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    // Skips names that are not entirely a number, such as "self".
    if (*end != 0 || pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a ")". After the last
    // one come the state and the parent: "41 (a) b) S 7" gives 7.
    size_t close = s.rfind(')');
    // A process that ended since the directory was read leaves an empty string and is passed over
    // here.
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 1));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (!rest.fail() && ppid == parent) out.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace tervik::engine::testing
