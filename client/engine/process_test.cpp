// What the engine process is given beyond its configuration: its environment, and where it finds
// its geo files.
#include "client/engine/process.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/engine/core.h"
#include "client/net/testing/tempdir.h"

namespace tervik::engine {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(EngineEnvironment, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    std::string assetDir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the asset folder is added",
       {"PATH=/usr/bin", "LANG=C"},
       "/usr/lib/tervik",
       {"PATH=/usr/bin", "LANG=C", "XRAY_LOCATION_ASSET=/usr/lib/tervik"}},
      // The engine reads the dotted name first: a stray one would win over ours.
      {"any spelling of the engine's own settings goes",
       {"xray.location.asset=/tmp/evil", "XRAY_LOCATION_ASSET=/tmp/evil", "xray.tun.fd=3", "Xray_Buf_ReadV=on",
        "HOME=/root"},
       "/opt/x",
       {"HOME=/root", "XRAY_LOCATION_ASSET=/opt/x"}},
      {"without a folder the engine keeps its default", {"XRAY_LOCATION_ASSET=/tmp/evil", "A=1"}, "", {"A=1"}},
      // Names that only contain the prefix, values that hold it, and Windows' drive entries stay.
      {"only the prefix of the name counts",
       {"MYXRAY_X=1", "V=XRAY_Y", "=C:=C:\\", "XRAYX=2"},
       "d",
       {"MYXRAY_X=1", "V=XRAY_Y", "=C:=C:\\", "XRAYX=2", "XRAY_LOCATION_ASSET=d"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(EngineEnvironment(c.inherited, c.assetDir), ElementsAreArray(c.want)) << c.name;
  }
}

// The check looks where the engine will: a file the engine would find elsewhere on Linux counts,
// so only a folder with neither is tested here (the system folders are the machine's).
TEST(GeoFiles, FoundInTheAssetFolderOrNamedWhenMissing) {
  for (const std::string& dir : AssetFolders("/x")) {
    struct stat st;
    if (dir != "/x" &&
        (::stat((dir + "/geoip.dat").c_str(), &st) == 0 || ::stat((dir + "/geosite.dat").c_str(), &st) == 0)) {
      GTEST_SKIP() << "this machine has geo files in " << dir;
    }
  }
  net::testing::TempDir d;
  Error e = CheckGeoFiles(d.path());
  EXPECT_THAT(e.text(), HasSubstr("нет файла geoip.dat"));
  EXPECT_THAT(e.text(), HasSubstr(d.path()));
  d.write("geoip.dat", "x");
  e = CheckGeoFiles(d.path());
  EXPECT_THAT(e.text(), HasSubstr("нет файла geosite.dat"));
  // Every folder the engine would look in is named.
  for (const std::string& dir : AssetFolders(d.path())) EXPECT_THAT(e.text(), HasSubstr(dir));
  d.write("geosite.dat", "x");
  EXPECT_TRUE(CheckGeoFiles(d.path()).ok());
}

}  // namespace
}  // namespace tervik::engine
