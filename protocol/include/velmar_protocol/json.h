// The JSON value shared by both modes: reading, compact and indented writing.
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
#include <variant>
#include <vector>

#include "velmar_protocol/result.h"

namespace velmar_protocol {

class Value;
struct Member;

namespace json_internal {
class Reader;  // the parser in json_reader.cc, which fills objects directly
}

using Array = std::vector<Value>;

// Arrays and objects deeper than this are refused by the reader (the outermost is level 1).
constexpr std::size_t MAX_DEPTH = 127;

// An insertion-ordered object. Lookups stay fast on large objects: a hash index of the
// keys is kept once the object reaches INDEX_MIN_MEMBERS members, so find and set take
// constant time on average whatever the size.
class Object {
 public:
  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;
  // Makes room for n members without changing the content.
  void reserve(std::size_t n) { members_.reserve(n); }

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
  friend class json_internal::Reader;

  // Smaller objects are searched member by member, which is faster than hashing.
  static constexpr std::size_t INDEX_MIN_MEMBERS = 16;

  struct Index;
  // The position of key in members_, or size() when absent.
  std::size_t position(std::string_view key, std::size_t hash) const;
  // Indexes every member; the keys must be distinct.
  void build_index();

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // present exactly when size() >= INDEX_MIN_MEMBERS
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are held as kUint, negative ones as kInt.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_.template emplace<Int>(Int{static_cast<std::int64_t>(i)});
        return;
      }
    }
    v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors for the held alternative; asking for another one is a broken invariant.
  bool as_bool() const { return get<bool>(); }
  std::uint64_t as_uint() const { return get<std::uint64_t>(); }
  std::int64_t as_int() const { return get<Int>().value; }
  double as_double() const { return get<double>(); }
  const std::string& as_string() const { return get<std::string>(); }
  std::string& as_string() { return get<std::string>(); }
  const Array& as_array() const { return get<Array>(); }
  Array& as_array() { return get<Array>(); }
  const Object& as_object() const { return get<Object>(); }
  Object& as_object() { return get<Object>(); }

  // The member of that name when this is an object that has one, else nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // The value an RFC 6901 JSON Pointer leads to ("" is this value), or nullptr.
  const Value* pointer(std::string_view json_pointer) const;
  Value* pointer(std::string_view json_pointer);

  // Same kind and same content; doubles compare by bit pattern, so 0.0 != -0.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Int {
    std::int64_t value;
    friend bool operator==(const Int& a, const Int& b) = default;
  };
  template <class T>
  const T& get() const {
    const T* p = std::get_if<T>(&v_);
    assert(p != nullptr);
    return *p;
  }
  template <class T>
  T& get() {
    T* p = std::get_if<T>(&v_);
    assert(p != nullptr);
    return *p;
  }

  // The order matches Kind.
  std::variant<std::monostate, bool, std::uint64_t, Int, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline const Member* Object::begin() const { return members_.data(); }
inline const Member* Object::end() const { return members_.data() + members_.size(); }
inline Member* Object::begin() { return members_.data(); }
inline Member* Object::end() { return members_.data() + members_.size(); }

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
