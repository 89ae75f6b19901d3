// Fuzz target: the JSON byte tests in the vector unit against the same tests in 64-bit words,
// on every input. Each block test must mark the same bytes at every position of the input (the
// UTF-8 test, which reads three bytes before the block too, from the fourth), and each search
// must stop at the same bytes through the whole input, from every alignment of its start
// within a block.
#include <cstddef>
#include <cstdint>

#include "require.h"
#include "velmar_protocol/json_bytes.h"

#if !VELMAR_VECTOR_BLOCKS
#error "this target compares the vector byte tests with the scalar ones: none here"
#endif

namespace {

namespace jb = velmar_protocol::json_bytes;

// Searches the whole of [p, end) with `next` in both forms, stop after stop.
template <class Next>
void same_stops(const char* p, const char* end, const Next& next) {
  for (;;) {
    const char* const scalar = next(jb::ScalarBlocks{}, p, end);
    const char* const vector = next(jb::VectorBlocks{}, p, end);
    require(scalar == vector, "a search stops at another byte in the vector unit");
    if (scalar == end) return;
    p = scalar + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* const text = reinterpret_cast<const char*>(data);
  const char* const end = text + size;
  for (std::size_t i = 0; i + jb::BLOCK <= size; ++i) {
    const char* const p = text + i;
    require(jb::ScalarBlocks::string_stops(p) == jb::VectorBlocks::string_stops(p),
            "string_stops differs");
    require(
        jb::ScalarBlocks::quotes_and_backslashes(p) == jb::VectorBlocks::quotes_and_backslashes(p),
        "quotes_and_backslashes differs");
    require(jb::ScalarBlocks::quotes_backslashes_and_controls(p) ==
                jb::VectorBlocks::quotes_backslashes_and_controls(p),
            "quotes_backslashes_and_controls differs");
    const jb::StringClasses sc = jb::ScalarBlocks::string_classes(p);
    const jb::StringClasses vc = jb::VectorBlocks::string_classes(p);
    require(sc.quotes == vc.quotes && sc.backslashes == vc.backslashes &&
                sc.controls == vc.controls && sc.non_ascii == vc.non_ascii && sc.kept == vc.kept,
            "string_classes differs");
    if (i < 3) continue;
    require(jb::ScalarBlocks::utf8_faults(p) == jb::VectorBlocks::utf8_faults(p),
            "utf8_faults differs");
  }
  for (std::size_t start = 0; start < jb::BLOCK && start < size; ++start) {
    const char* const p = text + start;
    same_stops(p, end, []<class B>(B, const char* q, const char* e) {
      return jb::next_string_stop<B>(q, e);
    });
    same_stops(p, end, []<class B>(B, const char* q, const char* e) {
      return jb::next_quote_or_backslash<B>(q, e);
    });
    same_stops(p, end, []<class B>(B, const char* q, const char* e) {
      return jb::next_quote_backslash_or_control<B>(q, e);
    });
  }
  return 0;
}
