// The stand-in engine's system calls, one implementation per platform (fake_engine_os_linux_main.cpp,
// fake_engine_os_windows_main.cpp, named *_main so they stay out of the engine library). Sockets are
// ints on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tervik::engine::fake {

// A listening TCP socket on 127.0.0.1:port; -1 on failure, with *inUse telling a taken port apart.
int ListenLoopback(int port, int backlog, bool reuse, bool* inUse);
// Waits up to ms (-1: for ever) for a connection on one of fds: the accepted socket, or -1 (then
// *from is untouched).
int AcceptAny(const std::vector<int>& fds, int ms, int* from);
// One read or write call: the bytes moved, <= 0 at the end or on failure.
int64_t ReadSome(int s, void* buf, size_t n);
int64_t WriteSome(int s, const void* buf, size_t n);
void CloseSocket(int s);
// The text of a 4- or 16-byte address.
std::string AddressText(const unsigned char* b, size_t len);
// Asks the system to let the termination request go unheeded (where it can be).
void IgnoreTermination();
void SleepForever();
void SleepMs(int ms);
// Sets standard input and output to binary where the platform distinguishes.
void StartUp();

}  // namespace tervik::engine::fake
