// The automatic profile choice ("Авто"): order of candidates by health, protocol and latency.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/core/profile.h"

namespace tervik::core {

using SickClock = std::chrono::steady_clock;

// Measurements: ID -> last round trip in ms (-1 failed; absent or 0 never measured).
using Measurements = std::map<std::string, int>;
// Sick marks: ID -> the moment until which the profile counts as sick.
using SickMarks = std::map<std::string, SickClock::time_point>;

std::vector<std::string> Candidates(const std::vector<Profile>& profiles, const Measurements& pings,
                                    const SickMarks& sick, SickClock::time_point now);
int protoRank(const Profile& p);

}  // namespace tervik::core
