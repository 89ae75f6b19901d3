// JSON text to its compact form without a value tree: a checking scan and an in-place write.
//
// Both walk the text with an explicit stack of open arrays and objects (no recursion). The
// write trusts the scan: it is only ever given text that the scan found valid and free of
// repeated member names, so it checks nothing.
//
// In place: the compact form only grows past the text at numbers ("1e2" gives "100.0",
// "-0" gives "-0.0"); punctuation and literals keep their length, and strings never grow
// (every escape decodes to a form at most as long as itself). The scan records as `lag`
// the largest (bytes written - bytes read) at the end of any token; inside a string the
// difference only falls. With `out` at least lag + COMPACT_SLACK bytes before the text,
// every store (block stores of up to COMPACT_SLACK bytes included) ends at or before the
// next unread text byte. The trimmed form is at every point no longer than the untrimmed
// one, so the same margin serves it.
#include "velmar_protocol/compact_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "json_format.h"
#include "position_index.h"
#include "trim_state.h"
#include "velmar_protocol/json.h"
#include "velmar_protocol/json_lexical.h"
#include "velmar_protocol/json_number.h"

namespace velmar_protocol {
namespace {

using namespace internal;

static_assert(COMPACT_SLACK >= BLOCK, "string runs are copied in whole blocks");

// Bytes the compact form gives for one decoded escape of n bytes starting with c.
std::size_t escaped_size(const char* decoded, std::size_t n) {
  if (n != 1) return n;
  const char e = ESCAPE[static_cast<unsigned char>(decoded[0])];
  return e == 0 ? 1 : e == 'u' ? 6 : 2;
}

// The decoded content of the (checked) string whose bytes start at p, just after its
// opening quote, appended to out.
void decode_string(const char* p, const char* end, std::string& out) {
  const auto append = [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  };
  walk_checked_string(p, end, append, append);
}

// Whether the (checked) string whose bytes start at p, just after its opening quote,
// decodes to `name`.
bool decodes_to(const char* p, const char* end, std::string_view name) {
  std::size_t i = 0;
  const auto match = [&](const char* data, std::size_t n) {
    if (name.size() - i < n || std::memcmp(name.data() + i, data, n) != 0) return false;
    i += n;
    return true;
  };
  return walk_checked_string(p, end, match, match) != nullptr && i == name.size();
}

// The decoded length of the (checked) string whose bytes start at p, just after its
// opening quote; `after` is set to the byte after its closing quote.
std::size_t decoded_size(const char* p, const char* end, const char*& after) {
  std::size_t size = 0;
  const auto count = [&](const char*, std::size_t n) {
    size += n;
    return true;
  };
  after = walk_checked_string(p, end, count, count);
  return size;
}

// ---------------------------------------------------------------------------------------
// The scan.

// A member name of one of the objects being read: its decoded bytes, in the text when it
// has no escape, else in the scanner's arena.
struct NameRecord {
  std::size_t offset;
  std::size_t size;
  // 1 or 0. A whole word, not a bool: a record is built in place and copied into names_,
  // and a copy that reads a word back over a one-byte store stalls on every name.
  std::size_t in_arena;
  // The name's first eight bytes (all of a shorter one, the rest zero), which with the size
  // tell most names apart, and all names of up to eight bytes.
  std::uint64_t head;
};

// The first eight bytes of the name of `size` bytes at `data`, as NameRecord::head, where
// `room` bytes from `data` on can be read.
std::uint64_t name_head(const char* data, std::size_t size, std::size_t room) {
  if (room >= 8) {
    const std::uint64_t word = load8(data);
    return size >= 8 ? word : word & ((std::uint64_t{1} << (8 * size)) - 1);
  }
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) {
    head |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
  }
  return head;
}

struct ScanFrame {
  bool object = false;
  bool on_path = false;
  bool indexed = false;
  std::size_t names_base = 0;  // this object's first record in names_
  std::size_t arena_base = 0;  // arena_'s size when it opened
};

// Objects up to this many members are searched member by member for a repeated name;
// past it they get a hash index.
constexpr std::size_t LINEAR_NAMES = 8;
// The names' positions in their object; the least number of slots of such an index.
using NameIndex = PositionIndex<std::uint32_t>;
constexpr std::size_t NAME_INDEX_MIN_SLOTS = 64;

// Levels of nesting the scanner has room for before it grows.
constexpr std::size_t INITIAL_LEVELS = 16;

class Scanner {
 public:
  Scanner(std::string_view text, const CompactOptions& options)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        trim_(options.trim_paths) {
    result_.watched.resize(options.watched.size());
  }

  CompactScan run() {
    result_.valid = walk();
    if (result_.valid) {
      result_.compact_bytes = static_cast<std::size_t>(end_ - begin_) - dropped_ + grown_;
      result_.trimmed_bytes = result_.compact_bytes - trim_saves_;
      result_.lag = lag_;
      result_.changes = spaced_ || converted_ ? CompactChanges::tokens
                        : rewritten_          ? CompactChanges::escapes
                                              : CompactChanges::none;
    }
    return std::move(result_);
  }

 private:
  // The compact form's size is the text's, less what it drops, plus what it adds: most
  // tokens keep their length, so only the others are counted.

  // Skips the space at p_, noting that the compact form drops some.
  void space() {
    const char* const p = skip_space(p_, end_);
    if (p != p_) {
      spaced_ = true;
      dropped_ += static_cast<std::size_t>(p - p_);
    }
    p_ = p;
  }

  // Counts what the compact form of the string just read (see string()), starting at
  // `start`, drops from it: some of its escapes are written shorter.
  void count_string(const char* start) {
    if (escaped_) dropped_ += static_cast<std::size_t>(p_ - start) + 1 - size_;
  }

  // Counts a number of `size` bytes whose compact form has `form` bytes, ending at p_.
  void count_number(std::size_t size, std::size_t form) {
    if (form < size) {
      dropped_ += size - form;
    } else {
      grown_ += form - size;
      // The write is furthest ahead of the reading just after a number that grows.
      if (grown_ > dropped_ && grown_ - dropped_ > lag_) lag_ = grown_ - dropped_;
    }
  }

  // Counts of the escapes of the string being read: bytes in the text, decoded, and written
  // by the compact form.
  struct EscapeSizes {
    std::size_t raw = 0;
    std::size_t decoded = 0;
    std::size_t out = 0;
  };

  // Reads the string at p_ (its opening quote) and returns where its bytes start, or
  // nullptr when it is malformed. Sets size_, decoded_ and escaped_.
  //
  // Whole blocks at a time while they hold only escapes that the compact form keeps and
  // well-formed UTF-8 (string_blocks()); from the first byte that one of them leaves, its
  // stops one by one (string_stops()), until past it.
  const char* string() {
    const char* const start = ++p_;
    // Most strings are plain: their first stop is the closing quote, most often in the first
    // block.
    const char* p = start;
    unsigned first = 0;
    while (end_ - p >= BLOCK && (first = Blocks::string_stops(p)) == 0) p += BLOCK;
    if (first != 0) {
      const char* const s = p + std::countr_zero(first);
      if (*s == '"') {
        escaped_ = false;
        decoded_ = static_cast<std::size_t>(s - start);
        size_ = decoded_ + 2;
        p_ = s + 1;
        return start;
      }
    }
    return stopped_string(start, p);
  }

  // The rest of string() for a string with a stop before its closing quote, from p (the
  // first block that holds a stop, or the last bytes of the text). Kept out of string(), so
  // that the plain strings' path stays short.
  [[gnu::noinline]] const char* stopped_string(const char* start, const char* p) {
    EscapeSizes escapes;
    const char* close = nullptr;
    for (;;) {
      const char* until = nullptr;
      p = string_blocks(p, escapes, until, close);
      if (close != nullptr) break;
      if (p == end_) return nullptr;
      p = string_stops(p, until, escapes, close);
      if (p == nullptr) return nullptr;
      if (close != nullptr) break;
    }
    const auto raw = static_cast<std::size_t>(close - start);
    escaped_ = escapes.raw != 0;
    decoded_ = raw - escapes.raw + escapes.decoded;
    size_ = raw - escapes.raw + escapes.out + 2;
    p_ = close + 1;
    return start;
  }

  // What string_blocks() carries from one block to the next.
  struct BlockCarry {
    unsigned escaped = 0;  // 1: the block's first byte is escaped
    bool tail = false;     // the last three bytes before the block are not all ASCII
    std::size_t kept = 0;  // escapes taken, all kept ones
  };

  // Takes the string's blocks from p (not inside an escape or a UTF-8 sequence) while each is
  // whole in the text and holds only escapes that the compact form keeps (two bytes read and
  // written, one decoded), well-formed UTF-8 and no control character. Sets `close` to the
  // closing quote if one of them holds it. Else returns where string_stops() must take over
  // (the block's first byte, or the escape or sequence begun before it), with `until` where
  // it may hand back: past the first escape the block does not keep, or past the block.
  const char* string_blocks(const char* p, EscapeSizes& escapes, const char*& until,
                            const char*& close) {
    BlockCarry carry;
    const char* resume = nullptr;
    until = end_;
    // The UTF-8 test reads three bytes before the block; a string at the text's start waits
    // for them.
    if (p - begin_ < 3) {
      until = begin_ + 3;
      return p;
    }
    while (end_ - p >= BLOCK && string_block(p, carry, resume, until, close)) {
    }
    if (resume == nullptr && close == nullptr) resume = item_start(p, carry.escaped);
    escapes.raw += 2 * carry.kept;
    escapes.decoded += carry.kept;
    escapes.out += 2 * carry.kept;
    return resume;
  }

  // One step of string_blocks() over the block at p. Returns true when it took the block
  // whole and the string goes on past it; else sets `close`, or `resume` and `until`.
  bool string_block(const char*& p, BlockCarry& carry, const char*& resume, const char*& until,
                    const char*& close) {
    const unsigned escaped_in = carry.escaped;
    const bool tail_in = carry.tail;
    const StringClasses c = Blocks::string_classes(p);
    const unsigned escaped = escaped_bytes(c.backslashes, carry.escaped);
    const unsigned quotes = c.quotes & ~escaped;
    // The string's bytes in the block, and with them its closing quote if the block holds it.
    const unsigned inside = quotes != 0 ? (1u << std::countr_zero(quotes)) - 1 : 0xFFFF;
    const unsigned upto = (inside | (inside + 1)) & 0xFFFF;
    carry.tail = (c.non_ascii >> (BLOCK - 3)) != 0;
    if ((c.controls & inside) != 0 ||
        (((c.non_ascii & inside) != 0 || tail_in) && (Blocks::utf8_faults(p) & upto) != 0)) {
      // An error, or a case the tests do not follow: the block byte by byte.
      resume = item_start(p, escaped_in);
      until = p + BLOCK;
      return false;
    }
    const unsigned dropped = escaped & ~c.kept & inside;
    if (dropped != 0) {
      // The UTF-8 up to the string's end is sound, so the escape's backslash is no part of a
      // sequence: hand over from it, the kept escapes before it counted here.
      const int at = std::countr_zero(dropped);
      carry.kept += static_cast<std::size_t>(count_in(escaped & ((1u << at) - 1)));
      resume = p + at - 1;
      until = p + at + 1;
      return false;
    }
    carry.kept += static_cast<std::size_t>(count_in(escaped & inside));
    if (quotes != 0) {
      close = p + std::countr_zero(quotes);
      return false;
    }
    p += BLOCK;
    return true;
  }

  // Where the escape or UTF-8 sequence that p lies in begins, after blocks that the walk took
  // whole up to p, `escaped` when the byte at p is escaped: p itself when neither.
  static const char* item_start(const char* p, unsigned escaped) {
    if (escaped != 0) return p - 1;
    // The bytes before p are well-formed UTF-8, only the last sequence may be cut short.
    for (int back = 1; back <= 3; ++back) {
      const auto c = static_cast<unsigned char>(p[-back]);
      if (c < 0x80) break;
      if (c >= 0xC0) {
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return length > back ? p - back : p;
      }
    }
    return p;
  }

  // Takes the string's stops (quotes, backslashes, control characters, non-ASCII bytes) from p
  // one by one, until the first that ends at or past `until`, and returns the byte after it;
  // or sets `close` at the closing quote and returns it; or returns nullptr when the string is
  // malformed. The stops of a block are found at once and taken from its mask; past the last
  // text shorter than a block, a byte at a time.
  const char* string_stops(const char* p, const char* until, EscapeSizes& escapes,
                           const char*& close) {
    const char* block = p;  // the stops in `mask` are counted from here
    unsigned mask = 0;      // the stops not yet taken at or after p, up to `clean`
    const char* clean = p;  // the bytes before it that are not in `mask` are plain
    for (;;) {
      while (mask == 0) {
        p = std::max(p, clean);
        if (p >= until) return p;
        if (end_ - p < BLOCK) {
          p = next_string_stop(p, end_);
          if (p == end_) return nullptr;
          block = clean = p;
          mask = 1;
        } else if ((mask = Blocks::string_stops(p)) != 0) {
          block = p;
          clean = p + BLOCK;
        } else {
          p += BLOCK;
        }
      }
      const char* const s = block + std::countr_zero(mask);
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"') {
        close = s;
        return s;
      }
      if (c == '\\') {
        if (s + 1 != end_ && is_kept_escape(s[1])) {
          escapes.raw += 2;
          escapes.decoded += 1;
          escapes.out += 2;
          p = s + 2;
        } else {
          char tmp[4];
          char* t = tmp;
          p = decode_escape(s, end_, t, fault_);
          if (p == nullptr) return nullptr;
          rewritten_ = true;
          const auto n = static_cast<std::size_t>(t - tmp);
          escapes.raw += static_cast<std::size_t>(p - s);
          escapes.decoded += n;
          escapes.out += escaped_size(tmp, n);
        }
      } else if (c < 0x20) {
        return nullptr;
      } else {
        p = skip_utf8_sequence(s, end_);
        if (p == nullptr) return nullptr;
      }
      if (p >= until) return p;
      // Drop the stops that the byte or sequence just taken covered.
      const auto taken = p - block;
      mask = taken >= BLOCK ? 0 : mask & (~0u << taken);
    }
  }

  std::string_view view(const NameRecord& r) const {
    return {(r.in_arena ? arena_.data() : begin_) + r.offset, r.size};
  }

  // Reads a member name at p_ into the current object; false when malformed.
  bool name(std::size_t depth) {
    const char* const start = string();
    if (start == nullptr) return false;
    count_string(start);
    ScanFrame& frame = frames_[depth];
    const bool top = depth == 1 && !options_.watched.empty();
    if (result_.repeated_names && !frame.on_path && !top) return true;

    NameRecord record{static_cast<std::size_t>(start - begin_), decoded_, 0,
                      name_head(start, decoded_, static_cast<std::size_t>(end_ - start))};
    std::string_view decoded(start, decoded_);
    if (escaped_) {
      std::string& into = result_.repeated_names ? scratch_ : arena_;
      if (result_.repeated_names) scratch_.clear();
      const std::size_t offset = into.size();
      decode_string(start, end_, into);
      decoded = std::string_view(into.data() + offset, decoded_);
      record = NameRecord{offset, decoded_, 1, name_head(decoded.data(), decoded_, decoded_)};
    }
    if (!result_.repeated_names) {
      if (repeats(frame, decoded, record.head)) {
        result_.repeated_names = true;
      } else {
        names_.push_back(record);
      }
    }
    if (frame.on_path) trim_.name(depth, [&](std::string_view n) { return n == decoded; });
    if (top) {
      for (std::size_t i = 0; i < options_.watched.size(); ++i) {
        if (options_.watched[i] == decoded) {
          WatchedMember& watched = result_.watched[i];
          watched.repeated = watched.present;
          watched.present = true;
          watched.string_value.reset();
          pending_watch_ = i;
        }
      }
    }
    return true;
  }

  // The hash of the name at position i of the object in `frame`.
  auto hash_of(const ScanFrame& frame) const {
    return [this, &frame](std::size_t i) { return hash_name(view(names_[frame.names_base + i])); };
  }

  // Whether `name` (whose NameRecord::head is `head`) is already a member of the object in
  // `frame`; if not, indexes it (the caller then adds its record).
  bool repeats(ScanFrame& frame, std::string_view name, std::uint64_t head) {
    const std::size_t count = names_.size() - frame.names_base;
    const auto same = [&](const NameRecord& r) {
      return r.head == head && r.size == name.size() &&
             (r.size <= 8 || std::memcmp(view(r).data() + 8, name.data() + 8, r.size - 8) == 0);
    };
    if (!frame.indexed) {
      for (std::size_t i = frame.names_base; i < names_.size(); ++i) {
        if (same(names_[i])) return true;
      }
      if (count + 1 < LINEAR_NAMES) return false;
      // The level's index may hold an earlier object's names.
      frame.indexed = true;
      NameIndex& index = index_of(frame);
      index.rebuild(NameIndex::table_size(count + 1, NAME_INDEX_MIN_SLOTS), count, hash_of(frame));
      index.add(hash_name(name), count, NAME_INDEX_MIN_SLOTS, hash_of(frame));
      return false;
    }
    NameIndex& index = index_of(frame);
    const NameRecord* const names = names_.data() + frame.names_base;
    const std::size_t hash = hash_name(name);
    if (index.find(
            hash, [&](std::size_t at) { return same(names[at]); }, count) != count) {
      return true;
    }
    index.add(hash, count, NAME_INDEX_MIN_SLOTS, hash_of(frame));
    return false;
  }

  static std::size_t hash_name(std::string_view name) {
    return std::hash<std::string_view>{}(name);
  }

  // The hash index of the object in `frame` (reused by later objects at its level).
  NameIndex& index_of(const ScanFrame& frame) {
    const auto depth = static_cast<std::size_t>(&frame - frames_.data());
    if (depth >= indexes_.size()) indexes_.resize(depth + 1);
    return indexes_[depth];
  }

  // A scalar at p_ (the only kinds of value left once containers are handled).
  bool scalar() {
    const bool root = trim_.scalar();
    const std::size_t watch = pending_watch_;
    pending_watch_ = NO_WATCH;
    switch (*p_) {
      case '"': {
        const char* start = string();
        if (start == nullptr) return false;
        if (root && decoded_ > options_.string_limit) trim_saves_ += size_ - 2;
        count_string(start);
        if (watch != NO_WATCH) {
          std::string value;
          decode_string(start, end_, value);
          result_.watched[watch].string_value = std::move(value);
        }
        return true;
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: break;
    }
    if (*p_ != '-' && !is_digit(*p_)) return false;
    // Most numbers are written as they stand, which their form shows without a conversion.
    if (const char* const end = compact_number_end(p_, end_)) {
      p_ = end;
      return true;
    }
    NumberValue v;
    const char* const start = p_;
    const char* const end = read_number(p_, end_, v, fault_);
    if (end == nullptr) return false;
    p_ = end;
    char buffer[NUMBER_BYTES];
    const NumberForm form = number_form(start, end, v, buffer);
    // Many a number whose form cannot be told without converting it is written as it stands.
    const auto size = static_cast<std::size_t>(end - start);
    if (form.size != size || std::memcmp(form.data, start, size) != 0) converted_ = true;
    count_number(size, form.size);
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() ||
        std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // Opens the array or object at p_ as level `depth`.
  bool open(std::size_t depth) {
    if (depth > MAX_DEPTH) return false;
    if (depth >= frames_.size()) frames_.resize(std::min(2 * depth, MAX_DEPTH + 1));
    ScanFrame& frame = frames_[depth];
    frame.object = *p_ == '{';
    ++p_;
    frame.on_path = trim_.open(depth, frame.object);
    pending_watch_ = NO_WATCH;
    if (frame.object) {
      frame.indexed = false;
      frame.names_base = names_.size();
      frame.arena_base = arena_.size();
      if (depth == 1) result_.is_object = true;
    }
    return true;
  }

  void close(std::size_t depth) {
    ScanFrame& frame = frames_[depth];
    if (frame.object) {
      names_.resize(frame.names_base);
      arena_.resize(frame.arena_base);
    }
    trim_.close(depth);
    ++p_;
  }

  // The whole grammar, iteratively: `depth` open arrays and objects, frames_[depth] the
  // innermost.
  bool walk() {
    std::size_t depth = 0;
    // Space around the whole value is no change between tokens (the write strips it).
    p_ = skip_space(p_, end_);
    dropped_ = static_cast<std::size_t>(p_ - begin_);
    for (;;) {
      // A value is expected at p_.
      space();
      if (p_ == end_) return false;
      if (*p_ == '[' || *p_ == '{') {
        if (!open(++depth)) return false;
        space();
        if (p_ == end_) return false;
        const char close_char = frames_[depth].object ? '}' : ']';
        if (*p_ == close_char) {
          close(depth--);
        } else if (frames_[depth].object) {
          if (!member_head(depth)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then find the next value.
      for (;;) {
        if (depth == 0) {
          const char* const value_end = p_;
          p_ = skip_space(p_, end_);
          dropped_ += static_cast<std::size_t>(p_ - value_end);
          return p_ == end_;
        }
        space();
        if (p_ == end_) return false;
        ScanFrame& frame = frames_[depth];
        if (frame.on_path) trim_.end_member(depth);
        const char close_char = frame.object ? '}' : ']';
        if (*p_ == close_char) {
          close(depth--);
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        space();
        if (p_ == end_ || *p_ == close_char) return false;
        if (frame.object && !member_head(depth)) return false;
        break;
      }
    }
  }

  // A member's name and colon at p_ (after any space).
  bool member_head(std::size_t depth) {
    if (*p_ != '"' || !name(depth)) return false;
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  static constexpr std::size_t NO_WATCH = static_cast<std::size_t>(-1);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const CompactOptions& options_;
  TrimState trim_;
  CompactScan result_;
  Fault fault_;

  // Bytes of the text that the compact form drops (space, escapes written shorter,
  // numbers written shorter) and that it adds (numbers written longer), so far.
  std::size_t dropped_ = 0;
  std::size_t grown_ = 0;
  // What trimming takes off the compact form.
  std::size_t trim_saves_ = 0;
  std::size_t lag_ = 0;
  // Results of the last string().
  std::size_t size_ = 0;
  std::size_t decoded_ = 0;
  bool escaped_ = false;

  // What sets the compact form apart from the text (see CompactChanges).
  bool spaced_ = false;
  bool converted_ = false;
  bool rewritten_ = false;

  std::size_t pending_watch_ = NO_WATCH;  // the next value is that watched member's

  // Indexed by level, grown as deeper levels open: most texts are a few levels deep, and
  // room for every possible level would be fresh memory touched on every run.
  std::vector<ScanFrame> frames_ = std::vector<ScanFrame>(INITIAL_LEVELS);
  std::vector<NameIndex> indexes_;
  std::vector<NameRecord> names_;
  std::string arena_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------
// The write.

// Copies a string's bytes from p to o a block at a time, escapes that the compact form keeps
// as they stand included, up to its closing quote or an escape written another way; p and o
// are left at that byte, or at the last text shorter than a block.
void copy_blocks(const char*& p, const char* end, char*& o) {
  while (end - p >= BLOCK) {
    std::memcpy(o, p, BLOCK);
    unsigned mask = Blocks::quotes_and_backslashes(p);
    int after = BLOCK;  // where the next block starts
    while (mask != 0) {
      const int i = std::countr_zero(mask);
      // A backslash always has its escape's second byte after it in checked text.
      if (p[i] != '\\' || !is_kept_escape(p[i + 1])) {
        o += i;
        p += i;
        return;
      }
      o[i + 1] = p[i + 1];  // the kept escape's second byte may lie past the block
      after = std::max(after, i + 2);
      mask &= ~0u << (i + 2);
    }
    o += after;
    p += after;
  }
}

// Copies the escape at p (a backslash) in compact form.
void copy_escape(const char*& p, const char* end, char*& o) {
  if (is_kept_escape(p[1])) {
    o[0] = p[0];
    o[1] = p[1];
    o += 2;
    p += 2;
    return;
  }
  char tmp[4];
  char* t = tmp;
  Fault ignored;
  p = decode_escape(p, end, t, ignored);
  const auto n = static_cast<std::size_t>(t - tmp);
  if (n == 1 && ESCAPE[static_cast<unsigned char>(tmp[0])] != 0) {
    o = put_escape(static_cast<unsigned char>(tmp[0]), o);
  } else {
    std::memcpy(o, tmp, n);
    o += n;
  }
}

// The compact form of a text that differs from it only at escapes: the text copied with
// each escape rewritten. In checked text a backslash only ever starts or ends an escape in
// a string, so the grammar need not be followed: a block whose escapes are all kept ones is
// copied whole, and only an escape written another way is taken apart.
char* write_escapes(const char* p, const char* end, char* o) {
  unsigned carry = 0;  // the next block's first byte is escaped
  while (end - p >= BLOCK) {
    std::memcpy(o, p, BLOCK);
    const StringClasses classes = Blocks::string_classes(p);
    const unsigned rewritten = escaped_bytes(classes.backslashes, carry) & ~classes.kept;
    if (rewritten == 0) {
      p += BLOCK;
      o += BLOCK;
      continue;
    }
    // The escape's backslash is the byte before the first mark: the previous block's last
    // byte when the mark is on the first byte.
    const int at = std::countr_zero(rewritten) - 1;
    p += at;
    o += at;
    copy_escape(p, end, o);
    carry = 0;
  }
  // The rest byte by byte, from the backslash of an escape the last block leaves open.
  p -= carry;
  o -= carry;
  while (p != end) {
    if (*p == '\\') {
      copy_escape(p, end, o);
    } else {
      *o++ = *p++;
    }
  }
  return o;
}

class Writer {
 public:
  Writer(std::string_view text, const CompactOptions& options, bool trimmed, char* out)
      : p_(text.data()),
        end_(text.data() + text.size()),
        o_(out),
        options_(options),
        trimmed_(trimmed),
        trim_(trimmed ? options.trim_paths : std::span<const std::span<const std::string_view>>()) {
  }

  char* run() {
    std::size_t depth = 0;
    for (;;) {
      p_ = skip_space(p_, end_);
      const char c = *p_;
      if (c == '[' || c == '{') {
        ++depth;
        object_[depth] = c == '{';
        *o_++ = c;
        ++p_;
        on_path_[depth] = trim_.open(depth, object_[depth]);
        p_ = skip_space(p_, end_);
        if (*p_ == (c == '{' ? '}' : ']')) {
          close(depth--);
        } else {
          if (object_[depth]) member_head(depth);
          continue;
        }
      } else {
        scalar();
      }
      for (;;) {
        if (depth == 0) return o_;
        p_ = skip_space(p_, end_);
        if (on_path_[depth]) trim_.end_member(depth);
        if (*p_ != ',') {
          close(depth--);
          continue;
        }
        *o_++ = ',';
        ++p_;
        if (object_[depth]) member_head(depth);
        break;
      }
    }
  }

 private:
  void close(std::size_t depth) {
    trim_.close(depth);
    *o_++ = *p_++;
  }

  void member_head(std::size_t depth) {
    p_ = skip_space(p_, end_);
    if (on_path_[depth]) {
      const char* const start = p_ + 1;
      trim_.name(depth, [&](std::string_view n) { return decodes_to(start, end_, n); });
    }
    string();
    p_ = skip_space(p_, end_);
    ++p_;  // ':'
    *o_++ = ':';
  }

  void scalar() {
    const bool root = trim_.scalar();
    const char c = *p_;
    if (c == '"') {
      if (root && trimmed_ && too_long()) {
        *o_++ = '"';
        *o_++ = '"';
        return;
      }
      string();
      return;
    }
    if (c == 't' || c == 'n') {
      std::memmove(o_, p_, 4);
      o_ += 4;
      p_ += 4;
      return;
    }
    if (c == 'f') {
      std::memmove(o_, p_, 5);
      o_ += 5;
      p_ += 5;
      return;
    }
    if (const char* const end = compact_number_end(p_, end_)) {
      // A block store ends at or before p_ (see the top of the file).
      if (end - p_ <= BLOCK && end_ - p_ >= BLOCK) {
        std::memcpy(o_, p_, BLOCK);
      } else {
        std::memmove(o_, p_, static_cast<std::size_t>(end - p_));
      }
      o_ += end - p_;
      p_ = end;
      return;
    }
    NumberValue v;
    Fault ignored;
    const char* const start = p_;
    const char* const end = read_number(p_, end_, v, ignored);
    char buffer[NUMBER_BYTES];
    const NumberForm form = number_form(start, end, v, buffer);
    // The whole number has been read; its form may overlap the text it came from.
    std::memmove(o_, form.data, form.size);
    o_ += form.size;
    p_ = end;
  }

  // Whether the string at p_ decodes to more than string_limit bytes; if so, skips it.
  bool too_long() {
    const char* after = nullptr;
    if (decoded_size(p_ + 1, end_, after) <= options_.string_limit) return false;
    p_ = after;
    return true;
  }

  // Copies the string at p_ (its opening quote) in compact form: plain runs a block at a
  // time, escapes decoded and written again as the compact form escapes. This is
  // walk_checked_string() with the copy folded into the search for the end of each run,
  // which spares a second pass over the run; most of an event's bytes go through here.
  void string() {
    const char* p = p_ + 1;
    char* o = o_;
    *o++ = '"';
    for (;;) {
      copy_blocks(p, end_, o);
      if (end_ - p < BLOCK) {
        while (*p != '"' && *p != '\\') *o++ = *p++;
      }
      if (*p == '"') {
        *o++ = '"';
        p_ = p + 1;
        o_ = o;
        return;
      }
      copy_escape(p, end_, o);
    }
  }

  const char* p_;
  const char* const end_;
  char* o_;
  const CompactOptions& options_;
  const bool trimmed_;
  TrimState trim_;
  std::array<bool, MAX_DEPTH + 1> object_{};
  std::array<bool, MAX_DEPTH + 1> on_path_{};
};

}  // namespace

CompactScan scan_compact(std::string_view text, const CompactOptions& options) {
  return Scanner(text, options).run();
}

char* write_compact_text(std::string_view text, const CompactScan& scan,
                         const CompactOptions& options, bool trimmed, char* out) {
  if (trimmed || scan.changes == CompactChanges::tokens) {
    return Writer(text, options, trimmed, out).run();
  }
  // The value without the space around it.
  const char* const begin = skip_space(text.data(), text.data() + text.size());
  const char* end = text.data() + text.size();
  while (is_space(end[-1])) --end;
  if (scan.changes == CompactChanges::escapes) return write_escapes(begin, end, out);
  const auto size = static_cast<std::size_t>(end - begin);
  std::memmove(out, begin, size);
  return out + size;
}

}  // namespace velmar_protocol
