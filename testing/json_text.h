// Test support: JSON values written as text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "velmar_protocol/json.h"

namespace testing_support {

// The value that `text` reads as; a test failure, and null, when it does not read.
inline velmar_protocol::Value json(std::string_view text) {
  auto parsed = velmar_protocol::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(parsed.value()) : velmar_protocol::Value();
}

}  // namespace testing_support
