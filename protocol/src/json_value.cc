// Value path: the JSON value, its insertion-ordered object with a hash index, lookups and
// equality.
#include "velmar_protocol/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "json_object.h"
#include "position_index.h"

namespace velmar_protocol {

// Implements a tagged JSON value in which strings and arrays sit behind owned pointers, while an
// object is one pointer to a heap block holding a head and then its members. Object lookups turn a
// key into a member position, and the hash index deals in those positions too, so it stays valid
// when members move to another block. Growth replaces the block, which invalidates pointers and
// iterators to its members. JSON Pointer lookups walk down through object finds and array
// elements, and equality recurses over the same tree.
static_assert(sizeof(Value) == 16, "a Value is a tag and eight bytes");
static_assert(sizeof(Object) == sizeof(void*), "an Object is the pointer to its block");

namespace {

using internal::ObjectIndex;
using Layout = internal::ObjectLayout;

// Heap allocation of one T through std::allocator, for the members held by pointer.
template <class T, class... Args>
T* create(Args&&... args) {
  T* p = std::allocator<T>().allocate(1);
  return std::construct_at(p, std::forward<Args>(args)...);
}

// p must be non-null and come from create<T>, as exactly one T is destroyed and given back.
template <class T>
void dispose(T* p) noexcept {
  std::destroy_at(p);
  std::allocator<T>().deallocate(p, 1);
}

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The least number of slots of an object's index.
constexpr std::size_t INDEX_MIN_SLOTS = 32;

// The block's storage in units of Block, so that it is aligned for the head and the
// members after it. (A parameter, as Object::Block is private to the object's code.)
template <class Block>
std::size_t block_units(std::size_t capacity) {
  // One unit for the head plus the members' bytes rounded up. With a 16-byte Block and 40-byte
  // Members, capacity 3 gives 1 + (120 + 15) / 16 = 9 units. Deallocation must pass the same
  // capacity to arrive at the same count.
  return 1 + (capacity * sizeof(Member) + sizeof(Block) - 1) / sizeof(Block);
}

}  // namespace

Object::Object(const Object& other) {
  // An empty source is copied without allocating, so capacity it had reserved is not carried over.
  if (other.empty()) return;
  reserve(other.size());
  Member* to = Layout::members(*this);
  for (const Member& m : other) std::construct_at(to++, m);
  block_->size = other.block_->size;
  // The members were copied in order, so the positions in the index hold for the copy and no key
  // is hashed again.
  if (other.block_->index) block_->index = create<ObjectIndex>(*other.block_->index);
}

Object& Object::operator=(const Object& other) {
  // The copy is complete before the old content goes, so a failed allocation leaves this object
  // unchanged.
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    // `other` may be nested inside this object. Parking the old block in `old` keeps `other` alive
    // until its block has been taken; the old members are freed when the scope ends.
    Object old(std::move(*this));
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

Object::~Object() {
  if (!block_) return;
  // begin() and end() read the size from the block, so the block itself is freed last.
  std::destroy(begin(), end());
  if (block_->index) dispose(block_->index);
  std::allocator<Block>().deallocate(block_, block_units<Block>(block_->capacity));
}

std::size_t Object::size() const { return Layout::size(*this); }

void Object::reserve(std::size_t n) {
  // Grows to exactly n, with no extra headroom, and never shrinks.
  if (n > Layout::capacity(*this)) Layout::grow_to(*this, n);
}

const Value* Object::find(std::string_view key) const {
  // A missing key shows up as a position that is not below size().
  const std::size_t at = Layout::position(*this, key);
  return at < size() ? &Layout::members(*this)[at].value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string key, Value value) {
  const std::size_t at = Layout::position(*this, key);
  // Replacing a value keeps the member's key and position, so order and index need no update. A
  // new key goes to the end.
  if (at < size()) {
    Layout::members(*this)[at].value = std::move(value);
  } else {
    Layout::append(*this, std::move(key)).value = std::move(value);
  }
}

const Member* Object::begin() const { return Layout::members(*this); }
const Member* Object::end() const { return Layout::members(*this) + size(); }
Member* Object::begin() { return Layout::members(*this); }
Member* Object::end() { return Layout::members(*this) + size(); }

bool operator==(const Object& a, const Object& b) {
  // Members are compared pairwise in order, so {a, b} differs from {b, a}, and a difference in
  // length is enough to be unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace internal {

// Needs an existing index, and a `hash` computed as hash_key does, since that is what index_added
// stores. The callback compares the real keys, because different keys can share a hash.
std::size_t ObjectLayout::indexed_position(const Object& o, std::string_view key,
                                           std::size_t hash) {
  const Member* m = members(o);
  return o.block_->index->find(
      hash, [&](std::size_t at) { return same_key(m[at].key, key); }, size(o));
}

// Does not look for an existing key; set() does that first. The caller fills in the value through
// the returned reference.
Member& ObjectLayout::append(Object& o, std::string&& key) {
  Member& added = pending(o);
  added.key = std::move(key);
  add_pending(o);
  return added;
}

void ObjectLayout::grow_to(Object& o, std::size_t capacity) {
  using Block = Object::Block;
  // The head stores the capacity in 32 bits, and the new block must hold all current members.
  assert(capacity < UINT32_MAX && capacity >= size(o));
  Block* fresh = std::allocator<Block>().allocate(block_units<Block>(capacity));
  std::construct_at(fresh, Block{0, static_cast<std::uint32_t>(capacity), nullptr});
  if (Block* old = o.block_) {
    Member* to = reinterpret_cast<Member*>(fresh + 1);
    for (Member& m : o) std::construct_at(to++, std::move(m));
    // This must run while o.block_ is still the old block, which begin() and end() go through.
    // Moved-from members still need destroying.
    std::destroy(o.begin(), o.end());
    fresh->size = old->size;
    // Positions are unchanged, so the index changes owner as it is.
    fresh->index = old->index;
    std::allocator<Block>().deallocate(old, block_units<Block>(old->capacity));
  }
  o.block_ = fresh;
}

void ObjectLayout::shrink_to_fit(Object& o) {
  if (o.block_ && o.block_->capacity > o.block_->size) {
    if (o.block_->size == 0) {
      // With no members left the block is dropped altogether, along with any index.
      o = Object();
    } else {
      // Despite its name, grow_to also serves to move the members into a smaller block of exactly
      // the right size.
      grow_to(o, o.block_->size);
    }
  }
}

// The key at position n must already be in place, as it is hashed here. The callback lets the
// index get the hash of a stored position from its key.
void ObjectLayout::index_added(Object& o, std::size_t n) {
  if (!o.block_->index) o.block_->index = create<ObjectIndex>();
  const Member* m = members(o);
  o.block_->index->add(hash_key(m[n].key), n, INDEX_MIN_SLOTS,
                       [&](std::size_t i) { return hash_key(m[i].key); });
}

}  // namespace internal

// The kind is set only once the payload is there: the Reader constructs values over
// live ones, so a constructor that runs out of memory must leave a valid null behind.
Value::Value(std::string s) {
  u_.s = create<std::string>(std::move(s));
  kind_ = Kind::kString;
}

Value::Value(Array a) {
  u_.a = create<Array>(std::move(a));
  kind_ = Kind::kArray;
}

Value::Value(const Value& other) {
  switch (other.kind_) {
    case Kind::kString: u_.s = create<std::string>(*other.u_.s); break;
    case Kind::kArray: u_.a = create<Array>(*other.u_.a); break;
    // No Object lives in the union yet, so one is constructed there rather than assigned. Copying
    // arrays and objects recurses as deep as the value is nested.
    case Kind::kObject: std::construct_at(&u_.o, other.u_.o); break;
    case Kind::kNull: break;
    case Kind::kBool: u_.b = other.u_.b; break;
    case Kind::kUint: u_.u = other.u_.u; break;
    case Kind::kInt: u_.i = other.u_.i; break;
    case Kind::kDouble: u_.d = other.u_.d; break;
  }
  kind_ = other.kind_;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// `other` may live inside this value (an element being hoisted), so it is taken out
// before the current content is freed.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value held(std::move(other));
    // Relies on the enum order: the kinds that own memory must come at or after kString.
    if (kind_ >= Kind::kString) release();
    kind_ = held.kind_;
    take(held);
  }
  return *this;
}

// Leaves kind_ as it was, so the caller must give the value a new state at once or the payload
// would be freed twice.
void Value::release() noexcept {
  switch (kind_) {
    case Kind::kString: dispose(u_.s); break;
    case Kind::kArray: dispose(u_.a); break;
    case Kind::kObject: std::destroy_at(&u_.o); break;
    default: break;
  }
}

const Value* Value::find(std::string_view key) const {
  return kind_ == Kind::kObject ? u_.o.find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  return kind_ == Kind::kObject ? u_.o.find(key) : nullptr;
}

namespace {

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  // Signs and "-" fail to parse, "1x" stops before the end, and a number too large for size_t
  // reports an error.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return n;
}

}  // namespace

const Value* Value::pointer(std::string_view json_pointer) const {
  const Value* at = this;
  std::string token;
  std::size_t i = 0;
  if (!json_pointer.empty() && json_pointer[0] != '/') return nullptr;
  // Each round starts at a '/', as the inner loop stops only there or at the end. "/" therefore
  // gives one empty token, and "/nested//" gives "nested", "" and "".
  while (i < json_pointer.size()) {
    ++i;  // past '/'
    token.clear();
    while (i < json_pointer.size() && json_pointer[i] != '/') {
      char c = json_pointer[i++];
      // Escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded again into
      // "/".
      if (c == '~') {
        if (i == json_pointer.size()) return nullptr;
        const char e = json_pointer[i++];
        if (e == '0') {
          c = '~';
        } else if (e == '1') {
          c = '/';
        } else {
          return nullptr;
        }
      }
      token += c;
    }
    if (at->is_object()) {
      at = at->as_object().find(token);
    } else if (at->is_array()) {
      const Array& a = at->as_array();
      const std::optional<std::size_t> n = array_index(token);
      at = n && *n < a.size() ? &a[*n] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

Value* Value::pointer(std::string_view json_pointer) {
  return const_cast<Value*>(static_cast<const Value*>(this)->pointer(json_pointer));
}

bool operator==(const Value& a, const Value& b) {
  // Numbers are not converted between kinds: an unsigned 1 and a double 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kUint: return a.as_uint() == b.as_uint();
    case Value::Kind::kInt: return a.as_int() == b.as_int();
    case Value::Kind::kDouble:
      // Comparing bits makes a NaN equal to an identical NaN, and 0.0 unequal to -0.0.
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kArray: return a.as_array() == b.as_array();
    case Value::Kind::kObject: return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace velmar_protocol
