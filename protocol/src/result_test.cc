// Result: a value or an error.
#include "velmar_protocol/result.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar_protocol {
namespace {

// Two helpers that turn odd numbers into an error, one returning half the number and one only a
// status, take Result through both outcomes: 4 succeeds and halves to 2, while 3 yields "odd"
// through fail().
Result<int, std::string> half(int n) {
  if (n % 2 != 0) return fail(std::string("odd"));
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
}

Result<void, std::string> check_even(int n) {
  if (n % 2 != 0) return fail(std::string("odd"));
  return {};
}

TEST(Result, AStatusIsSuccessOrTheError) {
  EXPECT_TRUE(check_even(4));
  const auto bad = check_even(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
}

}  // namespace
}  // namespace velmar_protocol
