// The control command line.
#include "control.h"

#include <gtest/gtest.h>

#include <cstring>

namespace control {
namespace {

TEST(ControlUsage, IsTheFixedLine) { EXPECT_EQ(std::strlen(USAGE), 124u); }

}  // namespace
}  // namespace control
