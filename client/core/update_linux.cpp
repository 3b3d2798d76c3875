/*
 * Supplies the Linux values that ManifestURL and Manifest::Signed pick up at link time.
 */
#include "client/core/update.h"

namespace tervik::core {

const char* const kManifestPath = "/app/linux/version.json";
const char* const kInstallerName = "tervik-setup.deb";
const char* const kSignedHeader = "tervik-linux\n";
const char* const kForeignHeader = "tervik-windows\n";

}  // namespace tervik::core
