/*
 * Sets the Windows values of the update constants; both header texts include their closing
 * newline.
 */
#include "client/core/update.h"

namespace tervik::core {

const char* const kManifestPath = "/app/version.json";
const char* const kInstallerName = "tervik-setup.exe";
const char* const kSignedHeader = "tervik-windows\n";
const char* const kForeignHeader = "tervik-linux\n";

}  // namespace tervik::core
