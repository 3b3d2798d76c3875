// For fuzz targets: runs one input's work on a thread with a small stack, so anything that recurses
// on the depth of its input overflows at a depth a short input reaches (a few thousand brackets),
// not only at the hundred thousand levels the main thread's 8 MiB allow.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <functional>

namespace tervik::core::fuzzing {

inline constexpr size_t kFuzzStack = 256u << 10;

inline void OnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_t t;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kFuzzStack) != 0) std::abort();
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&t, &attr, run, &f) != 0) std::abort();
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace tervik::core::fuzzing
