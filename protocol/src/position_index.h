// The positions of an object's members under the hashes of their names, for finding a name
// among many members: open addressing with linear probing over a power-of-two table kept at
// most half full. Members are never removed, so a slot holds a position plus one and 0 marks
// an empty slot. Used by the value path's objects (json_value.cc) and by the compact scan's
// check for repeated names (compact_text.cc).
//
// `Slot` is std::uint32_t, the position alone, every candidate's name then compared; or
// std::uint64_t, with 32 bits of the hash above the position, which rule out most other
// names before they are compared.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velmar_protocol {
namespace internal {

template <class Slot>
class PositionIndex {
  static_assert(std::is_same_v<Slot, std::uint32_t> || std::is_same_v<Slot, std::uint64_t>,
                "a slot is a position, or 32 bits of hash and a position");
  static constexpr bool TAGGED = sizeof(Slot) == 8;

 public:
  // Slots for `count` positions: a power of two at least twice count and at least `least`.
  static std::size_t table_size(std::size_t count, std::size_t least) {
    return std::bit_ceil(std::max(2 * count, least));
  }

  // The position under `hash` for which same(position) holds, or `absent`.
  template <class Same>
  std::size_t find(std::size_t hash, Same same, std::size_t absent) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t t = tag(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s == 0) return absent;
      if constexpr (TAGGED) {
        if (static_cast<std::uint32_t>(s >> 32) != t) continue;
      }
      const std::size_t at = static_cast<std::uint32_t>(s) - 1;
      if (same(at)) return at;
    }
  }

  // Empties the table to `size` slots (a power of two) and indexes positions 0 to count - 1,
  // hash_of(i) giving the hash of position i.
  template <class HashOf>
  void rebuild(std::size_t size, std::size_t count, HashOf hash_of) {
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < count; ++i) insert(hash_of(i), i);
  }

  // Indexes `position` under `hash`; positions 0 to position - 1 are indexed already, and
  // hash_of gives their hashes should the table grow (to at least `least` slots).
  template <class HashOf>
  void add(std::size_t hash, std::size_t position, std::size_t least, HashOf hash_of) {
    if (2 * (position + 1) > slots_.size()) {
      rebuild(table_size(position + 1, least), position, hash_of);
    }
    insert(hash, position);
  }

 private:
  static std::uint32_t tag(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32) ^
           static_cast<std::uint32_t>(hash);
  }

  void insert(std::size_t hash, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    if constexpr (TAGGED) {
      slots_[i] = (static_cast<std::uint64_t>(tag(hash)) << 32) | (position + 1);
    } else {
      slots_[i] = static_cast<Slot>(position + 1);
    }
  }

  std::vector<Slot> slots_;
};

}  // namespace internal
}  // namespace velmar_protocol
