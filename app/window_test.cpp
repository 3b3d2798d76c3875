#include <gtest/gtest.h>
TEST(Window, Stub) {}
