// The updater with the Debian package for real: an upgrade installed by dpkg into a throwaway root,
// and the transient unit's check. Linux only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/service/daemon_update_testutil.h"

namespace tervik::service {
namespace {

using namespace updatetest;

// The real thing: this build's own package, a newer one made from it, served by the maker server;
// the daemon checks, downloads and schedules, and the dpkg run it scheduled installs the newer
// package over the older one in a throwaway root. The maintainer scripts run chrootless there with
// DPKG_ROOT set; a systemctl stand-in first on PATH records every call and passes on only those
// confined to that root, so the host's systemd is never asked.

Ran runTool(const std::vector<std::string>& argv) { return RealSystem().run(argv, true); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeAll(const std::string& path, const std::string& data, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, mode);
}

// The same number of characters and a newer version: the first digit below 9 goes up by one.
std::string raisedVersion(const std::string& v) {
  std::string out = v;
  for (char& c : out) {
    if (c >= '0' && c < '9') {
      ++c;
      return out;
    }
  }
  return "";
}

size_t replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

std::string md5Of(const std::string& path) {
  Ran r = runTool({"md5sum", path});
  return r.code == 0 ? r.out.substr(0, 32) : "";
}

struct ThrowawayRoot {
  net::testing::TempDir dir;
  std::string root = dir.file("root");
  std::string admin = root + "/var/lib/dpkg";
  std::string calls = dir.file("systemctl.calls");
  std::string bin = dir.file("bin");

  ThrowawayRoot() {
    fs::create_directories(admin + "/updates");
    fs::create_directories(admin + "/info");
    writeAll(admin + "/status", "", fs::perms(0644));
    fs::create_directories(bin);
    // Every call is recorded; only one confined to the throwaway root reaches the real tool,
    // which then edits links inside that tree and nothing else.
    std::string standIn =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" +
        calls +
        "'\n"
        "[ \"$1\" = '--root=" +
        root +
        "' ] || exit 1\n"
        "for real in /usr/bin/systemctl /bin/systemctl; do\n"
        "  [ -x \"$real\" ] && exec \"$real\" \"$@\"\n"
        "done\n"
        "exit 0\n";
    writeAll(bin + "/systemctl", standIn, fs::perms(0755));
  }

  // Runs argv in a mount namespace of its own in which everything but this directory is
  // read-only, so a maintainer script that forgot DPKG_ROOT fails instead of changing the host.
  Ran confined(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     R"(mount --bind "$1" "$1" && mount -o remount,bind,ro / && shift && exec "$@")",
                                     "sh",
                                     dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }
  // Whether confined() can be had here, and the host really is read-only inside it.
  bool canConfine() const {
    const std::string probe = "/tervik-confined-probe-" + std::to_string(::getpid());
    bool ok = confined({"true"}).code == 0 && confined({"touch", probe}).code != 0;
    if (fs::exists(probe)) {
      fs::remove(probe);
      ok = false;
    }
    return ok;
  }
  Ran dpkg(const std::vector<std::string>& args) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = {"env", "PATH=" + bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                                     "TMPDIR=" + dir.path(), "dpkg", "--root=" + root, "--admindir=" + admin,
                                     "--log=/dev/null",
                                     // Scripts run on the host with DPKG_ROOT set; the root has no shell.
                                     "--force-script-chrootless",
                                     // The libraries it depends on are the host's, not the root's.
                                     "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return confined(argv);
  }
  // "<version> <status>" of the package tervik in the root, "" when dpkg knows none.
  std::string installed() const {
    Ran r = runTool({"dpkg-query", "--admindir=" + admin, "-W", "-f=${Version} ${db:Status-Status}", "tervik"});
    return r.code == 0 ? r.out : "";
  }
  std::vector<std::string> systemctlCalls() const {
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST(UpdatePackage, DownloadedPackageUpgradesTheOlderOneAndPurgesCleanlyInAThrowawayRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs as root only";
  const char* bin = std::getenv("TERVIK_TEST_BIN");
  if (!bin || !fs::exists(std::string(bin) + "/CPackConfig.cmake"))
    GTEST_SKIP() << "no CPack configuration in the build";
  for (const char* tool : {"cpack", "dpkg", "dpkg-deb", "dpkg-query", "md5sum", "unshare"}) {
    if (!runTool({tool, "--version"}).error.ok()) GTEST_SKIP() << tool << " is not installed";
  }
  net::testing::TempDir work;

  // The older package: this build's, as `--target package` makes it.
  // CPack's install step rewrites the build's install_manifest.txt, as `--target package` does;
  // it is put back as it was.
  const std::string manifestList = std::string(bin) + "/install_manifest.txt";
  const bool hadList = fs::exists(manifestList);
  const std::string list = hadList ? readAll(manifestList) : "";
  Ran made = runTool({"cpack", "--config", std::string(bin) + "/CPackConfig.cmake", "-B", work.file("cpack")});
  if (hadList) {
    writeAll(manifestList, list, fs::perms(0644));
  } else {
    fs::remove(manifestList);
  }
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string older = work.file("cpack/tervik-setup.deb");
  ASSERT_TRUE(fs::exists(older)) << made.out;

  // The newer one: the same package with a raised version, in its control file and in the
  // program's built-in marker, so the installed program really changes.
  const std::string newVersion = raisedVersion(version());
  ASSERT_FALSE(newVersion.empty());
  ASSERT_TRUE(core::Newer(newVersion, version()));
  const std::string tree = work.file("tree");
  Ran r = runTool({"dpkg-deb", "-R", older, tree});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string control = readAll(tree + "/DEBIAN/control");
  ASSERT_EQ(replaceAll(control, "\nVersion: " + version() + "\n", "\nVersion: " + newVersion + "\n"), 1u);
  writeAll(tree + "/DEBIAN/control", control, fs::perms(0644));
  const std::string program = "usr/lib/tervik/tervik-service";
  const std::string oldMarker = std::string("tervik-version=") + version() + '\0';
  const std::string newMarker = std::string("tervik-version=") + newVersion + '\0';
  std::string exe = readAll(tree + "/" + program);
  const std::string oldSum = md5Of(tree + "/" + program);
  ASSERT_GE(replaceAll(exe, oldMarker, newMarker), 1u);
  writeAll(tree + "/" + program, exe, fs::perms(0755));
  if (fs::exists(tree + "/DEBIAN/md5sums")) {
    std::string sums = readAll(tree + "/DEBIAN/md5sums");
    ASSERT_EQ(replaceAll(sums, oldSum + "  " + program, md5Of(tree + "/" + program) + "  " + program), 1u);
    writeAll(tree + "/DEBIAN/md5sums", sums, fs::perms(0644));
  }
  const std::string newer = work.file("newer.deb");
  r = runTool({"dpkg-deb", "--root-owner-group", "-b", tree, newer});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  fs::remove_all(tree);

  ThrowawayRoot t;
  if (!t.canConfine()) GTEST_SKIP() << "no private read-only view of the host for dpkg (unshare --mount)";
  r = t.dpkg({"-i", older});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), version() + " installed");
  const std::string installedProgram = t.root + "/" + program;
  EXPECT_NE(readAll(installedProgram).find(oldMarker), std::string::npos);
  const std::string wants = t.root + "/etc/systemd/system/multi-user.target.wants/tervik.service";
  const bool realSystemctl = fs::exists("/usr/bin/systemctl") || fs::exists("/bin/systemctl");
  // Offline, systemctl enables the unit inside the root for that system's next boot.
  if (realSystemctl) {
    EXPECT_TRUE(fs::is_symlink(wants));
  }

  // The daemon finds the newer package, downloads it and schedules its installation.
  Fixture f;
  const std::string served = readAll(newer);
  core::Manifest m = f.manifest(newVersion, served);
  m.URL = f.server.installerURL();
  f.keys.sign(m);
  f.server.setManifest(m);
  f.server.setInstaller(served);
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response resp = f.daemon().Handle(req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  req.Op = "update_apply";
  resp = f.daemon().Handle(req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  ASSERT_EQ(f.scheduled(), 1u);
  const std::vector<std::string> argv = f.ran[0];
  ASSERT_THAT(argv, ElementsAre("systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i", f.installerPath()));
  EXPECT_EQ(readAll(f.installerPath()), served);

  // What the transient unit would run, pointed at the throwaway root.
  r = t.dpkg(std::vector<std::string>(argv.begin() + 4, argv.end()));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), newVersion + " installed");
  std::string now = readAll(installedProgram);
  EXPECT_NE(now.find(newMarker), std::string::npos);
  EXPECT_EQ(now.find(oldMarker), std::string::npos);
  if (realSystemctl) {
    EXPECT_TRUE(fs::is_symlink(wants));
  }

  // What a running service would have left, then the purge.
  fs::create_directories(t.root + "/var/lib/tervik/logs");
  writeAll(t.root + "/var/lib/tervik/settings.json", "{}", fs::perms(0600));
  writeAll(t.root + "/var/lib/tervik/logs/service.log", "x\n", fs::perms(0600));
  fs::create_directories(t.root + "/etc/tervik");
  fs::create_directories(t.root + "/etc/systemd/system");
  writeAll(t.root + "/etc/tervik/machine.key", std::string(32, 'k'), fs::perms(0600));
  writeAll(t.root + "/etc/systemd/system/tervik.service", "[Unit]\n", fs::perms(0644));
  r = t.dpkg({"--purge", "tervik"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), "");
  // Nothing is left but dpkg's own records and empty folders (on a real system systemd's).
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(t.root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), t.root).string();
    bool dpkgOwn = rel.rfind("var/lib/dpkg/", 0) == 0 && rel.find("tervik") == std::string::npos;
    if (dpkgOwn) continue;
    if (it->is_directory() && !it->is_symlink() && rel.find("tervik") == std::string::npos) continue;
    left.push_back(rel);
  }
  EXPECT_THAT(left, ::testing::IsEmpty());

  // The scripts asked systemctl only about the root, never the running system.
  auto calls = t.systemctlCalls();
  EXPECT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.rfind("--root=" + t.root + " ", 0), 0u) << c;
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr("enable tervik.service")));
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr("disable tervik.service")));
}

TEST(UpdateApply, NoNewAttemptWhileTheScheduledInstallationRuns) {
  Fixture f;
  const std::string body = installerBytes();
  f.offer(body);
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  ASSERT_TRUE(f.peer().applyUpdate().ok());
  ASSERT_EQ(f.scheduled(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(f.installerPath().c_str(), &before), 0);

  // dpkg in the unit may still be reading the package: a second ask (a double click, the daily
  // check) must neither replace the file under it nor schedule another unit.
  {
    std::lock_guard lk(f.runMu);
    f.unitActive = true;
  }
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление уже ставится");
  EXPECT_EQ(f.server.installerHits, 1);
  EXPECT_EQ(f.scheduled(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(f.installerPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readAll(f.installerPath()), body);
  {
    std::lock_guard lk(f.runMu);
    ASSERT_FALSE(f.asked.empty());
    EXPECT_THAT(f.asked.back(), ElementsAre("systemctl", "is-active", "--quiet", "tervik-update.service"));
    // Once the unit is gone (--collect unloads it), another attempt runs.
    f.unitActive = false;
  }
  EXPECT_TRUE(f.peer().applyUpdate().ok());
  EXPECT_EQ(f.scheduled(), 2u);
}

}  // namespace
}  // namespace tervik::service
