// The transport's error value.
#include "transport/io_error.h"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(IoError, CarriesItsMessage) {
  EXPECT_EQ(IoError::with_message(ErrorKind::TimedOut, "timed out waiting on channel").text(),
            "timed out waiting on channel");
}

}  // namespace
}  // namespace transport
