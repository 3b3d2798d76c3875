/*
 * Runs fn on a std::thread detached at once; an exception leaving fn terminates the program.
 */
#include "client/net/thread.h"

#include <thread>

namespace tervik::net {

void Detach(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tervik::net
