// Replacing a settings file: never over a change made since it was read.
#include "settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "save_watcher.h"
#include "testing/fake_peer.h"

namespace wire {
namespace {

// The tests run on real files in a temporary folder: read_file takes a snapshot, the path is
// altered behind it, and the stale snapshot goes to replace_file or delete_file. A change that was
// noticed is a successful result with the outcome kChangedMeanwhile, so the tests assert the
// result first and look at the outcome after; errors stand for refusals and failures. The file's
// text, and often the folder's listing, is then compared with what the other writer left. The
// append-only test edits the snapshot by hand instead, and the last test covers read_file alone.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplaceFile, AFileChangedSinceItWasReadIsNotOverwritten) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the text is in the file before read_file opens it.
  std::ofstream(path) << "{}";
  auto before = read_file(path);
  ASSERT_TRUE(before);
  // The agent saves its own settings meanwhile, as a new file renamed into place and as
  // a write in place.
  for (const bool in_place : {false, true}) {
    // The snapshot is taken once, before the loop, so it is older than the saves of both passes.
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

TEST(ReplaceFile, ASaveMadeWhileTheCopyIsWrittenIsKept) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "saved in place" : "saved by a rename");
    testing_support::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    // Both arguments are three bytes, "no " with a trailing space, so the three-byte write at
    // SAVED_AT turns this text into saved without changing the file's length. The size alone then
    // cannot give the save away.
    std::ofstream(path, std::ios::binary) << large_settings("no ");
    auto before = read_file(path);
    ASSERT_TRUE(before);
    const std::string saved = large_settings("yes");
    std::ofstream(dir.path() + "/saved.json", std::ios::binary) << saved;
    // This prefix belongs to the temporary file of the backup, not to that of the new settings, so
    // the save lands after replace_file has begun but before it renames anything over path.
    SaveWatcher watcher(dir.path(), ".settings.json.velmar-wire.bak.velmar-wire-", [&] {
      if (in_place) {
        // Opened without O_TRUNC, the file keeps its inode and its other bytes.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(::pwrite(fd, "yes", 3, SAVED_AT), 3);
        ::close(fd);
      } else {
        EXPECT_EQ(::rename((dir.path() + "/saved.json").c_str(), path.c_str()), 0);
      }
    });
    auto written = replace_file(before.value(), "{}\n");
    // Checked before the outcome: if the temporary file was never seen, no save took place and the
    // checks below would prove nothing.
    ASSERT_TRUE(watcher.finish()) << "the copy's temporary file was never seen";
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written.value().outcome, Outcome::kChangedMeanwhile);
    // Comparing inside EXPECT_TRUE keeps two large texts out of a failure message.
    EXPECT_TRUE(read_text(path) == saved) << "the save was lost";
    // The copy made for the write that did not happen is gone with it.
    std::vector<std::string> left = {"settings.json"};
    // The rename pass used saved.json up by moving it onto path, while the in-place pass leaves it
    // lying there. It goes in front because comparing vectors depends on order.
    if (in_place) left.insert(left.begin(), "saved.json");
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

TEST(ReplaceFile, AFifoSwappedInIsNeverWaitedOn) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  std::ofstream(path) << "{}";
  auto before = read_file(path);
  ASSERT_TRUE(before);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "delete" : "replace");
    // A thread of its own lets the wait be bounded; std::launch::async rules out a deferred task,
    // which would not start until get().
    auto task = std::async(std::launch::async, [&] {
      return deleting ? delete_file(before.value()) : replace_file(before.value(), "{}\n");
    });
    // FAIL leaves the function, and the future's destructor then waits for the task, so a blocked
    // open has to be released first.
    if (task.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // A writer lets the blocked open go, so that the test ends.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << "blocked on the FIFO";
    }
    auto written = task.get();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written.value().outcome, Outcome::kChangedMeanwhile);
  }
  // The stale snapshot gave kChangedMeanwhile, but a new read of the same path is an error.
  auto again = read_file(path);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("not a regular file"), std::string::npos) << again.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, AnAppendOnlyFileGetsNoCopy) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  std::ofstream(path) << "{}";
  if (std::system(("chattr +a " + path + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no append-only files here (chattr)";
  }
  auto before = read_file(path);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before.value().replace_forbidden);
  auto refused = replace_file(before.value(), "{\"a\": 1}\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("append-only"), std::string::npos) << refused.error();
  EXPECT_FALSE(delete_file(before.value()));
  // Where the flags cannot be read, the rename is what refuses, and the copy made before
  // it goes again.
  FileSnapshot unflagged = before.value();
  unflagged.replace_forbidden = false;
  auto failed = replace_file(unflagged, "{\"a\": 1}\n");
  EXPECT_FALSE(failed);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_text(path), "{}");
  // An append-only file cannot be unlinked, so the flag has to go before the temporary folder is
  // cleaned up.
  std::system(("chattr -a " + path).c_str());
}

TEST(ReplaceFile, AFileThatAppearsMeanwhileIsNotReplaced) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/new/settings.json";
  // The folder is missing too, and that still counts as a file that does not exist, not as an
  // error.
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
  // A created file has no earlier mode to carry over and is open to its owner alone; the mask
  // drops the file type bits from st_mode.
  EXPECT_EQ(static_cast<unsigned>(st.st_mode & 0777), 0600u);
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  testing_support::TempDir dir;
  EXPECT_FALSE(read_file(dir.path()));
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  auto fifo = read_file(dir.path() + "/fifo");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos);
  // Following this link fails with ENOENT just as a missing file does, yet read_file has to report
  // an error and not a snapshot with exists false.
  ASSERT_EQ(::symlink("missing", (dir.path() + "/dangling").c_str()), 0);
  auto dangling = read_file(dir.path() + "/dangling");
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().find("symbolic link to a missing file"), std::string::npos);
}

}  // namespace
}  // namespace wire
