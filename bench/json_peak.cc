// Memory and time of one read and write of an event in a fresh process, where every
// page the work touches is new (as in the hook, which runs once per event).
//
// usage: json_peak [--rapidjson] [string|wide|typical|FILE]   (default: string, 8 MiB)
//
// Prints, after each step, the resident-set high-water mark (ru_maxrss, KiB), its growth
// since the start as a multiple of the event's size, the minor page faults and the time
// the step took:
//   text   the event's bytes are held
//   read   the event has been read into a tree; the bytes are still held
//   write  the compact form has been written; the tree and the output are held
// With --rapidjson, RapidJSON does the same (DOM with default flags, compact Writer).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_events.h"
#include "velmar_protocol/json.h"

namespace {

bool read_file(const char* path, std::string& out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return n == 0;
}

class Steps {
 public:
  Steps() : start_(usage()), last_time_(std::chrono::steady_clock::now()) {
    last_faults_ = start_.ru_minflt;
  }
  void set_event_bytes(std::size_t n) { event_kib_ = static_cast<double>(n) / 1024; }
  void mark(const char* name) {
    const rusage now = usage();
    const auto time = std::chrono::steady_clock::now();
    std::printf("%-5s max_rss_kib=%ld growth_over_event=%.2f minor_faults=%ld ms=%.2f\n", name,
                now.ru_maxrss, static_cast<double>(now.ru_maxrss - start_.ru_maxrss) / event_kib_,
                now.ru_minflt - last_faults_,
                std::chrono::duration<double, std::milli>(time - last_time_).count());
    last_faults_ = now.ru_minflt;
    last_time_ = time;
  }

 private:
  static rusage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
  }
  rusage start_;
  long last_faults_;
  std::chrono::steady_clock::time_point last_time_;
  double event_kib_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  bool rapidjson = false;
  const char* which = "string";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rapidjson") == 0) {
      rapidjson = true;
    } else {
      which = argv[i];
    }
  }

  Steps steps;
  std::string text = velmar_bench::event_named(which);
  if (text.empty() && !read_file(which, text)) {
    std::fprintf(stderr, "json_peak: cannot read %s\n", which);
    return 2;
  }
  steps.set_event_bytes(text.size());
  std::printf("%s, %s: event_bytes=%zu\n", rapidjson ? "RapidJSON" : "velmar_protocol", which,
              text.size());
  steps.mark("text");

  std::size_t written = 0;
  if (rapidjson) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) return 1;
    steps.mark("read");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    written = buffer.GetSize();
    steps.mark("write");
  } else {
    auto value = velmar_protocol::parse(text);
    if (!value) {
      std::fprintf(stderr, "json_peak: %s\n", value.error().message().c_str());
      return 1;
    }
    steps.mark("read");
    const std::string out = velmar_protocol::to_compact(value.value());
    written = out.size();
    steps.mark("write");
  }
  return written != 0 ? 0 : 1;
}
