// The layout of an Object, for the value path's own code (json_value.cc, the reader, the
// writer): the block that holds the members and the index of their keys, and the
// operations that build an object member by member. Inline where the reader and the
// writer call them once per member or per object; the rest is in json_value.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmar_protocol/json.h"

namespace velmar_protocol {
namespace internal {

template <class Slot>
class PositionIndex;  // position_index.h
// The index of a large object: 32 bits of each key's hash beside its member's position.
using ObjectIndex = PositionIndex<std::uint64_t>;

// Smaller objects are searched member by member, which is faster than hashing.
constexpr std::size_t INDEX_MIN_MEMBERS = 16;

// Keys are mostly short and differ early: the first byte settles most comparisons.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Everything that depends on how an object holds its members; the one friend of Object.
struct ObjectLayout {
  static Member* members(const Object& o);
  static std::size_t size(const Object& o);
  static std::size_t capacity(const Object& o);
  // The members in order, for the writer's walk: Object's begin() and end() are calls.
  static std::span<const Member> member_span(const Object& o) { return {members(o), size(o)}; }

  // The position of key, or size(o) when absent.
  static std::size_t position(const Object& o, std::string_view key);
  // The same for an object with an index; `hash` is the key's.
  static std::size_t indexed_position(const Object& o, std::string_view key, std::size_t hash);

  // A member under construction: an empty one just past the end, which joins the object
  // with add_pending() or goes with drop_pending(). The reader fills its key in place.
  static Member& pending(Object& o);
  static void add_pending(Object& o);
  static void drop_pending(Object& o);
  // Appends a member with a null value for a key that is not present, and returns it.
  // The reference stays valid until the next append or reserve.
  static Member& append(Object& o, std::string&& key);

  // Moves the members into a block with room for `capacity` of them.
  static void grow_to(Object& o, std::size_t capacity);
  // Gives back the room beyond size(o).
  static void shrink_to_fit(Object& o);
  // Keeps the index up to date after the member at position n was added.
  static void index_added(Object& o, std::size_t n);
};

}  // namespace internal

// The head of the allocation; `capacity` members follow it, the first `size` of them
// constructed.
struct Object::Block {
  std::uint32_t size;
  std::uint32_t capacity;
  internal::ObjectIndex* index;  // present exactly when size >= INDEX_MIN_MEMBERS
};

namespace internal {

inline Member* ObjectLayout::members(const Object& o) {
  return o.block_ ? reinterpret_cast<Member*>(o.block_ + 1) : nullptr;
}
inline std::size_t ObjectLayout::size(const Object& o) { return o.block_ ? o.block_->size : 0; }
inline std::size_t ObjectLayout::capacity(const Object& o) {
  return o.block_ ? o.block_->capacity : 0;
}

inline std::size_t ObjectLayout::position(const Object& o, std::string_view key) {
  if (o.block_ && o.block_->index) {
    return indexed_position(o, key, std::hash<std::string_view>{}(key));
  }
  const Member* m = members(o);
  const std::size_t n = size(o);
  for (std::size_t i = 0; i < n; ++i) {
    if (same_key(m[i].key, key)) return i;
  }
  return n;
}

inline Member& ObjectLayout::pending(Object& o) {
  const std::size_t n = size(o);
  if (n == capacity(o)) grow_to(o, n < 4 ? 4 : 2 * n);
  return *std::construct_at(members(o) + n);
}

inline void ObjectLayout::add_pending(Object& o) {
  const std::size_t n = o.block_->size++;
  if (o.block_->index || n + 1 >= INDEX_MIN_MEMBERS) index_added(o, n);
}

inline void ObjectLayout::drop_pending(Object& o) { std::destroy_at(members(o) + size(o)); }

}  // namespace internal
}  // namespace velmar_protocol
