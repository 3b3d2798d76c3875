// Downloading a large body straight into a file, hashed on the way: the updater's installer path,
// shared with its benchmark. Safe on any thread; holds no lock.
#pragma once

#include <cstddef>
#include <string>

#include "client/core/update.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/http.h"

namespace tervik::service {

struct Downloaded {
  int status = 0;    // the answer's status; the body is kept whatever it is
  size_t bytes = 0;  // body bytes written (at most the cap)
};

// GETs url with client into path, created or truncated with mode 0600 and never through a link,
// keeping at most cap bytes of the body (a longer body is cut there). Each piece is written and,
// when sum is given, hashed as it arrives, so the file is never read back. A transport error comes
// back as it is; a file error names the file ("установщик не записывается: ..."). With flush, a
// whole answer is flushed to the disk before the file is closed. The file is left in place whatever
// happened: the caller decides what stays. redirectCheck, when given, is asked about every redirect
// before it is followed.
net::Result<Downloaded> DownloadToFile(const net::Client& client, const net::Context& ctx, const std::string& url,
                                       const std::string& path, size_t cap, core::Sha256* sum, bool flush = false,
                                       net::AddressCheck redirectCheck = {});

}  // namespace tervik::service
