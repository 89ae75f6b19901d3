// The value path of the JSON library, shared by both modes: the JSON value, reading text
// into one (parse) and writing it in the compact and the indented form. Text that only
// needs its compact form takes the text path instead (compact_text.h), with no value.
//
// Objects keep their members in insertion order. When the reader meets a repeated
// member name, the member keeps the position of its first occurrence and the value of
// its last. Numbers are held as an unsigned 64-bit integer, a signed 64-bit integer
// (negative values only) or a double. All functions here are pure and thread-compatible.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar_protocol/result.h"

namespace velmar_protocol {

class Value;
struct Member;

namespace internal {
struct ObjectLayout;  // json_object.h: the members' layout, for the value path's own code
}

using Array = std::vector<Value>;

// Arrays and objects deeper than this are refused by the reader (the outermost is level 1).
constexpr std::size_t MAX_DEPTH = 127;

// An insertion-ordered object. Lookups stay fast on large objects: beyond a few members a
// hash index of the keys is kept, so find and set take constant time on average whatever
// the size.
//
// The members live in one allocation that the object owns (none until a member or
// reserve() needs room), so an Object is the size of a pointer. Pointers to members stay valid
// until the next set() or reserve() that adds room.
class Object {
 public:
  Object() noexcept = default;
  Object(const Object& other);
  Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Makes room for n members without changing the content.
  void reserve(std::size_t n);

  // nullptr when there is no member of that name.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Appends key with value as the last member; when key is already present its value is
  // replaced and the member keeps its position.
  void set(std::string key, Value value);

  // Members in order. Values may be changed through the mutable iterators; keys may not
  // (the index relies on them).
  const Member* begin() const;
  const Member* end() const;
  Member* begin();
  Member* end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct internal::ObjectLayout;

  // The head of the one allocation that holds the members.
  struct Block;

  Block* block_ = nullptr;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
  // Non-negative integers are held as kUint, negative ones as kInt.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::kInt;
        u_.i = static_cast<std::int64_t>(i);
        return;
      }
    }
    kind_ = Kind::kUint;
    u_.u = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::kDouble) { u_.d = d; }
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o) noexcept : kind_(Kind::kObject) { std::construct_at(&u_.o, std::move(o)); }

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_) { take(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::kString) release();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors for the held alternative; asking for another one is a broken invariant.
  bool as_bool() const { return check(Kind::kBool).u_.b; }
  std::uint64_t as_uint() const { return check(Kind::kUint).u_.u; }
  std::int64_t as_int() const { return check(Kind::kInt).u_.i; }
  double as_double() const { return check(Kind::kDouble).u_.d; }
  const std::string& as_string() const { return *check(Kind::kString).u_.s; }
  std::string& as_string() { return *check(Kind::kString).u_.s; }
  const Array& as_array() const { return *check(Kind::kArray).u_.a; }
  Array& as_array() { return *check(Kind::kArray).u_.a; }
  const Object& as_object() const { return check(Kind::kObject).u_.o; }
  Object& as_object() { return check(Kind::kObject).u_.o; }

  // The member of that name when this is an object that has one, else nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // The value an RFC 6901 JSON Pointer leads to ("" is this value), or nullptr.
  const Value* pointer(std::string_view json_pointer) const;
  Value* pointer(std::string_view json_pointer);

  // Same kind and same content; doubles compare by bit pattern, so 0.0 != -0.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Strings and arrays are held through a pointer, so that a Value takes 16 bytes; an
  // object is one pointer itself.
  union Payload {
    Payload() noexcept : u(0) {}
    ~Payload() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string* s;
    Array* a;
    Object o;
  };

  const Value& check(Kind kind) const {
    assert(kind_ == kind);
    (void)kind;
    return *this;
  }
  Value& check(Kind kind) {
    assert(kind_ == kind);
    (void)kind;
    return *this;
  }
  // Moves other's content into this Value, whose kind_ is already other's, and leaves
  // other null.
  void take(Value& other) noexcept {
    switch (kind_) {
      case Kind::kNull: break;
      case Kind::kBool: u_.b = other.u_.b; break;
      case Kind::kUint: u_.u = other.u_.u; break;
      case Kind::kInt: u_.i = other.u_.i; break;
      case Kind::kDouble: u_.d = other.u_.d; break;
      case Kind::kString: u_.s = other.u_.s; break;
      case Kind::kArray: u_.a = other.u_.a; break;
      case Kind::kObject:
        std::construct_at(&u_.o, std::move(other.u_.o));
        std::destroy_at(&other.u_.o);
        break;
    }
    other.kind_ = Kind::kNull;
  }
  // Frees a string, array or object.
  void release() noexcept;

  Payload u_;
  Kind kind_ = Kind::kNull;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

// A reader fault: a description from a fixed list (such as "expected value" or
// "trailing characters"), and the line (from 1) and column where the reader stopped.
struct ParseError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{description} at line {line} column {column}"
  std::string message() const;
  friend bool operator==(const ParseError& a, const ParseError& b) = default;
};

// Reads exactly one JSON text, with optional space, tab, line feed or carriage return
// around it and nothing else. Strings must be valid UTF-8; nesting is limited to MAX_DEPTH.
Result<Value, ParseError> parse(std::string_view text);
// The same with nesting limited to `max_depth`: for readers of messages that wrap values
// read with MAX_DEPTH.
Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth);

// Appends the compact form: no whitespace, members in stored order, strings escaped
// as the wire format requires, doubles in their shortest round-trip form.
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Appends the indented form (two spaces per level, ": " after keys), without a final
// line feed.
void write_indented(const Value& value, std::string& out);

// Appends text as a JSON string literal, quotes included, escaped as in the compact form.
void write_string(std::string_view text, std::string& out);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmar_protocol
