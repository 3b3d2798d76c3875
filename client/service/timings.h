// Every duration the service waits for, in one record. The defaults are the real values; tests
// shrink them to milliseconds so the real logic runs quickly.
#pragma once

#include <chrono>

#include "client/net/context.h"

namespace tervik::service {

using namespace std::chrono_literals;

struct Timings {
  net::Duration tick = 5s;             // the loop's wake-up
  net::Duration health = 30s;          // health check while "on"
  net::Duration exitIP = 120s;         // exit address refresh
  net::Duration sub = 1h;              // subscription refresh
  net::Duration valve = 6h;            // Valve relay list refresh
  net::Duration update = 24h;          // update check
  net::Duration report = 10min;        // report upload
  net::Duration resumeDelay = 3s;      // wait after a wake-up before reconnecting
  net::Duration stop = 20s;            // the stop routine waits this long for the loop
  net::Duration httpTimeout = 40s;     // overall limit of the daemon's HTTP client
  net::Duration download = 40s;        // limit of one subscription or relay download
  net::Duration warnings = 10s;        // the warnings cache lives this long
  net::Duration offCall = 12s;         // "off" waits this long for "disconnect"
  net::Duration backoffFirst = 5s;     // first delay after a failed connect
  net::Duration backoffMax = 80s;      // the delay doubles up to this
  net::Duration healthProbe = 12s;     // one connectivity check through the tunnel
  net::Duration latency = 10s;         // latency of the profile in use after a good check
  net::Duration exitQuery = 12s;       // one exit address query
  net::Duration pingRun = 45s;         // the pings of one measuring run, all outbounds together
  net::Duration sick = 10min;          // a profile that carried no traffic stays out of «Авто»
  net::Duration checkStep = 10s;       // each network line of the checklist
  net::Duration placeStep = 10s;       // each of the route check's geolocation and echo asks
  net::Duration ownPlace = 8s;         // the route check's own place with the tunnel down
  net::Duration routesCache = 180s;    // a stored route check is served this long
  net::Duration manifest = 30s;        // fetching the update manifest
  net::Duration installer = 10min;     // downloading the installer, whole
  net::Duration reportUpload = 20s;    // one report upload
  net::Duration candidateFirst = 15s;  // verification of a connect's first candidate
  net::Duration candidateNext = 10s;   // verification of each later candidate
  net::Duration probe = 6s;            // one probe of the tunnel
  net::Duration probeGap = 1s;         // pause between probes
  net::Duration closeCore = 8s;        // an engine that takes longer to close ends the service
};

}  // namespace tervik::service
