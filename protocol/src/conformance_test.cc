// The JSON reader against the public conformance corpus in testdata/json-conformance.
#include "velmar_protocol/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testdata_files.h"

namespace velmar_protocol {
namespace {

using testing_support::read_file;

const std::filesystem::path CORPUS = testing_support::ROOT / "json-conformance";

// The verdicts of EXPECTED.md's table for the files left to the implementation: file name
// to true (accept) or false (refuse).
std::map<std::string, bool> implementation_verdicts() {
  std::map<std::string, bool> verdicts;
  std::istringstream table(read_file(CORPUS / "EXPECTED.md"));
  std::string line;
  while (std::getline(table, line)) {
    // | i_name.json | accept | why |
    if (line.rfind("| i_", 0) != 0) continue;
    // The search starts past the opening "| ", so it finds the bar that closes the name cell. For
    // "| i_a.json | accept | why |" name_end is 10, the name is "i_a.json" and rest begins with "
    // accept ".
    const std::size_t name_end = line.find(" |", 2);
    const std::string name = line.substr(2, name_end - 2);
    const std::string rest = line.substr(name_end + 2);
    // A row whose second cell is neither word adds no entry, so its file fails the lookup in the
    // test below instead of getting a default verdict.
    if (rest.rfind(" accept ", 0) == 0) verdicts[name] = true;
    if (rest.rfind(" refuse ", 0) == 0) verdicts[name] = false;
  }
  return verdicts;
}

TEST(Conformance, EveryCorpusFileGetsItsVerdict) {
  const std::vector<std::filesystem::path> files = testing_support::json_files(CORPUS);
  // With no files the loop would check nothing and the test would pass.
  ASSERT_FALSE(files.empty()) << "no corpus at " << CORPUS;
  const std::map<std::string, bool> listed = implementation_verdicts();
  std::size_t implementation_files = 0;
  for (const std::filesystem::path& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    bool accept = false;
    switch (name[0]) {
      case 'y': accept = true; break;
      case 'n': accept = false; break;
      case 'i': {
        ++implementation_files;
        const auto verdict = listed.find(name);
        // Fatal, so the files after this one go unchecked; a wrong verdict from parse() is only
        // recorded and the loop goes on.
        ASSERT_NE(verdict, listed.end()) << "no verdict in EXPECTED.md";
        accept = verdict->second;
        break;
      }
      default: FAIL() << "unexpected file in the corpus";
    }
    auto got = parse(read_file(path));
    if (accept) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      EXPECT_FALSE(got);
    }
  }
  // Each file counted here was found in the table, so a smaller count means a row without a file.
  EXPECT_EQ(implementation_files, listed.size()) << "EXPECTED.md lists a file that is missing";
}

}  // namespace
}  // namespace velmar_protocol
