// Whatever the reader accepts, the compact writer writes so that it reads back the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/testdata_files.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/messages.h"

namespace velmar_protocol {
namespace {

using testing_support::json_files;
using testing_support::read_file;

// Written compactly, `value` reads back as itself, and writing that gives the same bytes,
// on one line.
void expect_round_trip(const Value& value) {
  const std::string written = to_compact(value);
  EXPECT_EQ(written.find('\n'), std::string::npos) << written;
  const auto again = parse(written);
  ASSERT_TRUE(again) << written << ": " << again.error().message();
  EXPECT_TRUE(again.value() == value) << written;
  EXPECT_EQ(to_compact(again.value()), written);
}

TEST(RoundTrip, EveryAcceptedConformanceInput) {
  const auto files = json_files(testing_support::ROOT / "json-conformance");
  ASSERT_FALSE(files.empty());
  bool any_accepted = false;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto value = parse(read_file(file));
    if (!value) continue;  // which inputs are refused is the reader's test
    any_accepted = true;
    expect_round_trip(value.value());
  }
  EXPECT_TRUE(any_accepted);
}

// Agent events travel as the hook member of a request and must arrive unchanged.
TEST(RoundTrip, AgentEventsInsideARelayRequest) {
  const auto files = json_files(testing_support::ROOT / "events");
  ASSERT_FALSE(files.empty());
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto event = parse(read_file(file));
    ASSERT_TRUE(event) << event.error().message();
    expect_round_trip(event.value());

    RelayRequest request;
    request.app = "claude";
    request.ppids = {4242, 1};
    request.parent_names = {"node", "launchd"};
    request.env = {{"TERM_PROGRAM", "vscode"}};
    request.hook = event.value();
    const std::string line = encode(request);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto received = decode_value(line);
    ASSERT_TRUE(received);
    const Value* hook = received.value().find("hook");
    ASSERT_NE(hook, nullptr);
    EXPECT_TRUE(*hook == event.value());
  }
}

}  // namespace
}  // namespace velmar_protocol
