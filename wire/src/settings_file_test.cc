// Replacing a settings file: never over a change made since it was read.
#include "settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/fake_peer.h"

namespace wire {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplaceFile, AFileChangedSinceItWasReadIsNotOverwritten) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  std::ofstream(path) << "{}";
  auto before = read_file(path);
  ASSERT_TRUE(before);
  // The agent saves its own settings meanwhile, as a new file renamed into place and as
  // a write in place.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written in place" : "replaced");
    if (in_place) {
      std::ofstream(path, std::ios::trunc) << "{\"theme\": \"x\"}";
    } else {
      std::ofstream(path + ".new") << "{\"theme\": \"y\"}";
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    }
    const std::string saved = read_text(path);
    auto written = replace_file(before.value(), "{\"hooks\": {}}\n");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written.value().outcome, Outcome::kChangedMeanwhile);
    EXPECT_EQ(read_text(path), saved);
    auto deleted = delete_file(before.value());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted.value().outcome, Outcome::kChangedMeanwhile);
    EXPECT_EQ(read_text(path), saved);
  }
  // Nothing is left behind in the folder but the file.
  EXPECT_EQ(::access((path + ".velmar-wire.bak").c_str(), F_OK), -1);
}

TEST(ReplaceFile, AFileThatAppearsMeanwhileIsNotReplaced) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/new/settings.json";
  auto before = read_file(path);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before.value().exists);
  ::mkdir((dir.path() + "/new").c_str(), 0755);
  std::ofstream(path) << "{\"theirs\": 1}";
  auto written = replace_file(before.value(), "{}\n");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written.value().outcome, Outcome::kChangedMeanwhile);
  EXPECT_EQ(read_text(path), "{\"theirs\": 1}");

  // Read again, it is replaced, and its folders made when missing.
  const std::string deeper = dir.path() + "/a/b/settings.json";
  auto fresh = read_file(deeper);
  ASSERT_TRUE(fresh);
  auto made = replace_file(fresh.value(), "{}\n");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made.value().outcome, Outcome::kDone);
  EXPECT_EQ(read_text(deeper), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(deeper.c_str(), &st), 0);
  EXPECT_EQ(static_cast<unsigned>(st.st_mode & 0777), 0600u);
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  testing_support::TempDir dir;
  EXPECT_FALSE(read_file(dir.path()));
  ASSERT_EQ(::symlink("missing", (dir.path() + "/dangling").c_str()), 0);
  auto dangling = read_file(dir.path() + "/dangling");
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().find("symbolic link to a missing file"), std::string::npos);
}

}  // namespace
}  // namespace wire
