// The diff that --dry-run shows.
#include "unified_diff.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(UnifiedDiff, HunksWithContext) {
  EXPECT_EQ(unified_diff("a\n", "a\n", "x", "y"), "");
  // An empty old side has no first line, hence -0,0.
  EXPECT_EQ(unified_diff("", "a\nb\n", "/dev/null", "f"),
            "--- /dev/null\n+++ f\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(unified_diff("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n", "f", "f"),
            "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n");
  // Changes far apart make two hunks.
  std::string a;
  for (int i = 0; i < 20; ++i) a += std::to_string(i) + "\n";
  std::string b = a;
  // The first two bytes are the line "0\n"; the other change is the last line, leaving eighteen
  // equal lines between them.
  b.replace(0, 2, "A\n");
  b.replace(b.find("19\n"), 3, "B\n");
  const std::string diff = unified_diff(a, b, "f", "f");
  EXPECT_NE(diff.find("@@ -1,4 +1,4 @@\n-0\n+A\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("@@ -17,4 +17,4 @@\n 16\n 17\n 18\n-19\n+B\n"), std::string::npos) << diff;
  EXPECT_NE(unified_diff("a", "b", "f", "f").find("\\ No newline at end of file"),
            std::string::npos);
}

}  // namespace
}  // namespace wire
