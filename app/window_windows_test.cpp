#include <gtest/gtest.h>
#include "app/shell.h"
TEST(P, X) {}
