// JSON read and write speed on three generated events, side by side with RapidJSON.
//
// For each event: read (parse into a Value), write (compact form of a Value already
// read), read+write, and RapidJSON's read+write of the same bytes (DOM parse with its
// default flags, then its compact Writer). simdjson's DOM parse alone (parser reused, no
// write) is the anchor for the text path: the speed at which a fast parser only reads.
// Throughput is the event's size per second.
//
// The allocator is told to keep freed memory, so that every iteration works in memory
// already touched and the figures compare the work of the two libraries, not how the
// allocator happens to return memory between iterations. json_peak measures one pass in
// fresh memory, where page faults count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_events.h"
#include "velmar_protocol/compact_text.h"
#include "velmar_protocol/json.h"

namespace {

using velmar_protocol::parse;
using velmar_protocol::to_compact;
using velmar_protocol::Value;

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["event_bytes"] = static_cast<double>(text.size());
}

void bm_read(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto value = parse(*text);
    if (!value) {
      state.SkipWithError(value.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, *text);
}

void bm_write(benchmark::State& state, const std::string* text) {
  auto value = parse(*text);
  if (!value) {
    state.SkipWithError(value.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::string out = to_compact(value.value());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, *text);
}

void bm_read_write(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto value = parse(*text);
    if (!value) {
      state.SkipWithError(value.error().message().c_str());
      break;
    }
    std::string out = to_compact(value.value());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, *text);
}

// The tree-free path: scan, then write the compact form. The output buffer is reused, like
// the relay's one buffer for the event and its request (the in-place write is the same code
// with the output placed before the text).
void bm_scan_write(benchmark::State& state, const std::string* text) {
  const velmar_protocol::CompactOptions options;
  std::string out(text->size() + velmar_protocol::COMPACT_SLACK + 4096, '\0');
  for (auto _ : state) {
    const auto scan = velmar_protocol::scan_compact(*text, options);
    if (!scan.valid || scan.repeated_names || scan.compact_bytes > text->size() + 4096) {
      state.SkipWithError("the event does not take the tree-free path");
      break;
    }
    char* end = velmar_protocol::write_compact_text(*text, scan, options, false, out.data());
    benchmark::DoNotOptimize(end);
  }
  set_bytes(state, *text);
}

template <unsigned FLAGS>
void bm_rapidjson_read_write(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<FLAGS>(text->data(), text->size());
    if (document.HasParseError()) {
      state.SkipWithError("RapidJSON refused the event");
      break;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  set_bytes(state, *text);
}

// simdjson's DOM parse with a parser reused across iterations, its input padded once.
void bm_simdjson_parse(benchmark::State& state, const std::string* text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(*text);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the event");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  set_bytes(state, *text);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int KEEP_BYTES = 1 << 30;
  mallopt(M_MMAP_THRESHOLD, KEEP_BYTES);
  mallopt(M_TRIM_THRESHOLD, KEEP_BYTES);
  // Kept alive for the whole run; the benchmarks hold pointers to them.
  static const std::string events[] = {velmar_bench::string_heavy_event(),
                                       velmar_bench::wide_event(), velmar_bench::typical_event()};
  const std::string_view names[] = {"string_8MiB", "wide_6MiB", "typical_1KiB"};
  constexpr unsigned STRICT =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

  for (std::size_t i = 0; i < std::size(events); ++i) {
    const std::string* text = &events[i];
    const std::string name(names[i]);
    benchmark::RegisterBenchmark(("read/" + name).c_str(), bm_read, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("write/" + name).c_str(), bm_write, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("read_write/" + name).c_str(), bm_read_write, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scan_write/" + name).c_str(), bm_scan_write, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("rapidjson_read_write/" + name).c_str(),
                                 bm_rapidjson_read_write<rapidjson::kParseDefaultFlags>, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("simdjson_parse/" + name).c_str(), bm_simdjson_parse, text)
        ->Unit(benchmark::kMicrosecond);
    // Checks what this reader checks: UTF-8 validity and correctly rounded doubles.
    benchmark::RegisterBenchmark(("rapidjson_strict_read_write/" + name).c_str(),
                                 bm_rapidjson_read_write<STRICT>, text)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
