// The transport's error value.
#include "velmar_transport/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace transport {
namespace {

// Checks that an IoError made from an error number takes its kind and text from that number, and
// that one made from a message gives the message back unchanged. Expected texts come from strerror
// or are spelled out.
TEST(IoError, OsErrorsTakeTheirKindAndTextFromTheNumber) {
  struct Case {
    int number;
    ErrorKind kind;
  };
  // EMFILE has no case in kind_from_errno, so it stands for the numbers that fall through to
  // kOther.
  const Case cases[] = {
      {ENOENT, ErrorKind::kNotFound},         {ECONNREFUSED, ErrorKind::kConnectionRefused},
      {EACCES, ErrorKind::kPermissionDenied}, {ECONNRESET, ErrorKind::kConnectionReset},
      {EINTR, ErrorKind::kInterrupted},       {EAGAIN, ErrorKind::kWouldBlock},
      {EINVAL, ErrorKind::kInvalidInput},     {EMFILE, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const IoError error = IoError::from_errno(c.number);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(kind_from_errno(c.number), c.kind);
    EXPECT_EQ(error.os_error(), c.number);
    EXPECT_EQ(error.text(), std::string(std::strerror(c.number)) + " (os error " +
                                std::to_string(c.number) + ")");
  }
}

TEST(IoError, ConnectionRefusedReadsAsTheSystemSaysIt) {
  // The text users of the control commands see when nothing listens on the socket.
  EXPECT_EQ(IoError::from_errno(ECONNREFUSED).text(),
            "Connection refused (os error " + std::to_string(ECONNREFUSED) + ")");
}

TEST(IoError, AnUnknownNumberStillGetsADescription) {
  const std::string text = IoError::from_errno(9999).text();
  EXPECT_NE(text.find("9999"), std::string::npos) << text;
  // The suffix is cut by length from the end, so whatever description the platform gives 9999 does
  // not matter here.
  EXPECT_EQ(text.substr(text.size() - std::strlen(" (os error 9999)")), " (os error 9999)");
  // Longer than the suffix alone means the description before it is not empty.
  EXPECT_GT(text.size(), std::strlen(" (os error 9999)"));
}

TEST(IoError, MessageErrorsCarryTheirKindAndMessage) {
  const IoError error = IoError::with_message(ErrorKind::kTimedOut, "timed out waiting on channel");
  EXPECT_EQ(error.kind(), ErrorKind::kTimedOut);
  // Zero means no system number, which is why text() adds no "(os error N)".
  EXPECT_EQ(error.os_error(), 0);
  EXPECT_EQ(error.text(), "timed out waiting on channel");
}

}  // namespace
}  // namespace transport
