// The JSON value: its insertion-ordered object with a hash index, lookups and equality.
#include "velmar_protocol/json.h"

#include <bit>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace velmar_protocol {

// Open addressing with linear probing over a power-of-two table, at most half full.
// A slot holds the upper 32 bits of the key's hash and the member's position plus one
// (0 marks an empty slot); positions stay valid because members are never removed.
struct Object::Index {
  std::vector<std::uint64_t> slots;

  static std::uint64_t slot(std::size_t hash, std::size_t position) {
    return (static_cast<std::uint64_t>(tag(hash)) << 32) | (position + 1);
  }
  static std::uint32_t tag(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32) ^
           static_cast<std::uint32_t>(hash);
  }
  std::size_t mask() const { return slots.size() - 1; }

  void insert(std::size_t hash, std::size_t position) {
    std::size_t i = hash & mask();
    while (slots[i] != 0) i = (i + 1) & mask();
    slots[i] = slot(hash, position);
  }
};

namespace {

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Table size for n members: a power of two at least twice n.
std::size_t table_size(std::size_t n) { return std::bit_ceil(n * 2 < 32 ? 32 : n * 2); }

}  // namespace

Object::Object() = default;
Object::Object(const Object& other)
    : members_(other.members_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::position(std::string_view key, std::size_t hash) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return members_.size();
  }
  const std::vector<std::uint64_t>& slots = index_->slots;
  const std::uint32_t tag = Index::tag(hash);
  for (std::size_t i = hash & index_->mask();; i = (i + 1) & index_->mask()) {
    const std::uint64_t s = slots[i];
    if (s == 0) return members_.size();
    if (static_cast<std::uint32_t>(s >> 32) != tag) continue;
    const std::size_t at = static_cast<std::uint32_t>(s) - 1;
    if (members_[at].key == key) return at;
  }
}

void Object::build_index() {
  assert(members_.size() < UINT32_MAX);
  auto index = std::make_unique<Index>();
  index->slots.assign(table_size(members_.size()), 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index->insert(hash_key(members_[i].key), i);
  index_ = std::move(index);
}

const Value* Object::find(std::string_view key) const {
  const std::size_t at = position(key, index_ ? hash_key(key) : 0);
  return at < members_.size() ? &members_[at].value : nullptr;
}

Value* Object::find(std::string_view key) {
  const std::size_t at = position(key, index_ ? hash_key(key) : 0);
  return at < members_.size() ? &members_[at].value : nullptr;
}

void Object::set(std::string key, Value value) {
  const std::size_t hash = index_ ? hash_key(key) : 0;
  const std::size_t at = position(key, hash);
  if (at < members_.size()) {
    members_[at].value = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  if (!index_) {
    if (members_.size() >= INDEX_MIN_MEMBERS) build_index();
    return;
  }
  if (members_.size() * 2 > index_->slots.size()) {
    build_index();
  } else {
    index_->insert(hash, members_.size() - 1);
  }
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = std::get_if<Object>(&v_);
  return o ? o->find(key) : nullptr;
}

namespace {

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return n;
}

}  // namespace

const Value* Value::pointer(std::string_view json_pointer) const {
  const Value* at = this;
  std::string token;
  std::size_t i = 0;
  if (!json_pointer.empty() && json_pointer[0] != '/') return nullptr;
  while (i < json_pointer.size()) {
    ++i;  // past '/'
    token.clear();
    while (i < json_pointer.size() && json_pointer[i] != '/') {
      char c = json_pointer[i++];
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
    if (const Object* o = std::get_if<Object>(&at->v_)) {
      at = o->find(token);
    } else if (const Array* a = std::get_if<Array>(&at->v_)) {
      const std::optional<std::size_t> n = array_index(token);
      at = n && *n < a->size() ? &(*a)[*n] : nullptr;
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
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kUint:
      return a.as_uint() == b.as_uint();
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    case Value::Kind::kDouble:
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kArray:
      return a.as_array() == b.as_array();
    case Value::Kind::kObject:
      return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace velmar_protocol
