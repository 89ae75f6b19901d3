// The control command line: builds one control request, sends it, prints the reply.
#include "control.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "velmar_posix/clock.h"
#include "velmar_posix/write_all.h"
#include "velmar_protocol/json.h"
#include "velmar_transport/connection.h"
#include "velmar_transport/io_error.h"

namespace control {

const char USAGE[] =
    "Usage: velmar-hook ctl snapshot | answer <promptId> <answer-json> | hand-back <promptId> | "
    "send <key> <text...> | stop <key>";

namespace {

using velmar_protocol::CtlRequest;
using velmar_protocol::Object;
using velmar_protocol::Value;

// The connect wait, and the one deadline for sending and receiving counted from just
// before the connection is opened.
constexpr std::chrono::seconds CONTROL_WAIT{5};

constexpr std::string_view NOT_UTF8 = "Control arguments must be UTF-8";
constexpr std::string_view NOT_RUNNING = "Velmar isn't running";
constexpr std::string_view CONNECT_FAILED = "Could not connect to Velmar: ";
constexpr std::string_view SEND_FAILED = "Could not send the control request to Velmar";
constexpr std::string_view NO_REPLY = "Velmar did not return a control reply within 5 seconds";
constexpr std::string_view PRINT_FAILED = "Could not print Velmar's reply: ";
constexpr std::string_view ANSWER_INVALID = "Invalid answer JSON: ";
constexpr std::string_view OUT_OF_MEMORY = "Out of memory";

// One line on standard error, in one write that needs no memory; a failure to write it
// has nowhere to be reported.
int report(std::string_view message, int status) {
  char line_feed = '\n';
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {&line_feed, 1}};
  for (;;) {
    const ssize_t n = ::writev(STDERR_FILENO, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    // A short write, rare for one line, gets the rest the ordinary way.
    if (n >= 0 && static_cast<std::size_t>(n) <= message.size()) {
      message.remove_prefix(static_cast<std::size_t>(n));
      static_cast<void>(velmar_posix::write_all(STDERR_FILENO, message));
      static_cast<void>(velmar_posix::write_all(STDERR_FILENO, std::string_view(&line_feed, 1)));
    }
    return status;
  }
}

std::string join_words(const std::vector<std::string>& words, std::size_t first) {
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) text += ' ';
    text += words[i];
  }
  return text;
}

CtlRequest make_request(std::string ctl, Object args) {
  CtlRequest request;
  request.ctl = std::move(ctl);
  request.args = Value(std::move(args));
  return request;
}

// The reply's "output" member, when the reply is an object that has one.
const Value* output_of(const Value& reply) {
  if (!reply.is_object()) return nullptr;
  return reply.find("output");
}

}  // namespace

velmar_protocol::Result<CtlRequest, std::string> control_request(
    const std::vector<std::string>& arguments) {
  const auto usage = [] { return velmar_protocol::fail(std::string(USAGE)); };
  if (arguments.empty()) return usage();
  const std::string& word = arguments[0];
  const std::size_t count = arguments.size();

  if (word == "snapshot" && count == 1) return make_request("snapshot", Object());

  if (word == "answer" && count == 3) {
    // The answer is parsed before anything else is built, so a bad one costs nothing.
    auto answer = velmar_protocol::parse(arguments[2]);
    if (!answer) {
      return velmar_protocol::fail(std::string(ANSWER_INVALID) + answer.error().message());
    }
    Object args;
    args.set("promptId", Value(arguments[1]));
    args.set("answer", std::move(answer.value()));
    return make_request("answer", std::move(args));
  }

  if (word == "hand-back" && count == 2) {
    Object args;
    args.set("promptId", Value(arguments[1]));
    return make_request("handBack", std::move(args));
  }

  if (word == "send" && count >= 3) {
    Object args;
    args.set("key", Value(arguments[1]));
    args.set("text", Value(join_words(arguments, 2)));
    return make_request("send", std::move(args));
  }

  if (word == "stop" && count == 2) {
    Object args;
    args.set("key", Value(arguments[1]));
    return make_request("stop", std::move(args));
  }

  return usage();
}

namespace {

int run_control_unguarded(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 2; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!velmar_protocol::is_valid_utf8(argument)) return report(NOT_UTF8, EXIT_FAILURE_STATUS);
    arguments.emplace_back(argument);
  }

  auto request = control_request(arguments);
  if (!request) return report(request.error(), EXIT_FAILURE_STATUS);

  const std::string frame = velmar_protocol::encode(request.value());
  if (frame.size() > velmar_protocol::MAX_FRAME_BYTES) {
    const std::string message =
        "Control request exceeds " + std::to_string(velmar_protocol::MAX_FRAME_BYTES) + " bytes";
    return report(message, EXIT_FAILURE_STATUS);
  }
  // The writer has nothing to fail on for a request; should it ever, there is no line
  // to send, and connecting would only wait out the deadline.
  if (frame.empty()) return report(SEND_FAILED, EXIT_FAILURE_STATUS);

  std::optional<std::string> line;
  {
    const velmar_posix::Deadline deadline = velmar_posix::monotonic_now() + CONTROL_WAIT;
    auto opened = transport::unix::Connection::open(CONTROL_WAIT);
    if (!opened) {
      const transport::IoError& error = opened.error();
      if (error.kind() == transport::ErrorKind::kNotFound) {
        return report(NOT_RUNNING, EXIT_NOT_RUNNING);
      }
      return report(std::string(CONNECT_FAILED) + error.text(), EXIT_FAILURE_STATUS);
    }
    transport::unix::Connection& connection = opened.value();
    if (!connection.send(frame, deadline)) return report(SEND_FAILED, EXIT_FAILURE_STATUS);
    line = connection.receive(deadline);
  }  // hung up here: the application knows the exchange is over before anything is printed
  if (!line) return report(NO_REPLY, EXIT_FAILURE_STATUS);
  const auto reply = velmar_protocol::decode_value(*line);
  if (!reply) return report(NO_REPLY, EXIT_FAILURE_STATUS);
  const Value* output = output_of(reply.value());
  if (output == nullptr) return report(NO_REPLY, EXIT_FAILURE_STATUS);

  // Formatted whole first, then written in one loop: nothing reaches standard output
  // unless the reply was complete.
  std::string text;
  velmar_protocol::write_indented(*output, text);
  text += '\n';
  if (const auto written = velmar_posix::write_all(STDOUT_FILENO, text); !written) {
    return report(
        std::string(PRINT_FAILED) + transport::IoError::from_errno(written.error()).text(),
        EXIT_FAILURE_STATUS);
  }

  if (output->is_object() && output->as_object().contains("error")) return EXIT_FAILURE_STATUS;
  return EXIT_OK;
}

}  // namespace

int run_control(int argc, char** argv) {
  try {
    return run_control_unguarded(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever was under way is dropped as the stack unwinds (the connection included);
    // nothing has been printed, since the reply goes out only once it is whole.
    return report(OUT_OF_MEMORY, EXIT_FAILURE_STATUS);
  }
}

}  // namespace control
