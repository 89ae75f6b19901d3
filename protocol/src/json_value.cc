// The JSON value and its insertion-ordered object.
#include "velmar_protocol/json.h"

namespace velmar_protocol {

struct Object::Index {};

Object::Object() = default;
Object::Object(const Object& other) : members_(other.members_) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  members_ = other.members_;
  index_.reset();
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
void Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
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
const Value* Value::pointer(std::string_view) const { return nullptr; }
Value* Value::pointer(std::string_view) { return nullptr; }
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return a.v_ == b.v_ ? true : false;
}

}  // namespace velmar_protocol
