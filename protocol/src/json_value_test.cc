// The JSON value: object order and lookups, JSON Pointers and equality.
#include "velmar_protocol/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace velmar_protocol {
namespace {

// Checks objects across a range of sizes, then JSON Pointers, ownership during copies, moves and
// assignments, and finally equality. The numbered keys made here fill the objects, and keys()
// reads them back to check insertion order. Most checks compare whole values with the equality
// operator, so the table for that operator at the end supports the others. The pointer table
// compares addresses instead, to show that a lookup returns the very node inside the document.
std::string key_of(int i) { return "key" + std::to_string(i); }

std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const Member& m : o) out.push_back(m.key);
  return out;
}

// Sizes below, at and above the point where an object starts to index its keys.
class ObjectOfSize : public testing::TestWithParam<int> {};

TEST_P(ObjectOfSize, SetKeepsOrderAndReplacesInPlace) {
  const int n = GetParam();
  Object o;
  for (int i = 0; i < n; ++i) o.set(key_of(i), Value(i));
  for (int i = 0; i < n; i += 3) o.set(key_of(i), Value("again"));
  // Added after the replacements, so it also shows that replacing members does not disturb where
  // the next one goes.
  o.set("last", Value(true));

  ASSERT_EQ(o.size(), static_cast<std::size_t>(n) + 1);
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back(key_of(i));
  want.push_back("last");
  EXPECT_EQ(keys(o), want);
  for (int i = 0; i < n; ++i) {
    const Value* v = o.find(key_of(i));
    ASSERT_NE(v, nullptr) << i;
    // Every third key, starting with key0, was overwritten by the second loop; the others keep
    // their number.
    EXPECT_EQ(*v, i % 3 == 0 ? Value("again") : Value(i)) << i;
  }
  EXPECT_EQ(o.find(key_of(n)), nullptr);
  EXPECT_EQ(o.find(""), nullptr);
  // "key" is a prefix of the numbered keys, so a match on part of a key would show here.
  EXPECT_EQ(o.find("key"), nullptr);
}

TEST_P(ObjectOfSize, CopiesAreIndependent) {
  const int n = GetParam();
  Object original;
  for (int i = 0; i < n; ++i) original.set(key_of(i), Value(i));
  Object copy = original;
  // If the copy shared its members with the original, these writes would show up in the original's
  // values below.
  for (int i = 0; i < n; ++i) copy.set(key_of(i), Value(-1));
  copy.set("extra", Value());
  Object assigned;
  // Starts with a member of its own, so the assignment has to replace the content and not merge
  // into it.
  assigned.set("old", Value());
  assigned = copy;
  Object moved = std::move(copy);

  for (int i = 0; i < n; ++i) {
    ASSERT_NE(original.find(key_of(i)), nullptr);
    EXPECT_EQ(*original.find(key_of(i)), Value(i));
    ASSERT_NE(moved.find(key_of(i)), nullptr);
    EXPECT_EQ(*moved.find(key_of(i)), Value(-1));
  }
  EXPECT_EQ(original.find("extra"), nullptr);
  EXPECT_NE(assigned.find("extra"), nullptr);
  EXPECT_EQ(assigned.find("old"), nullptr);
  EXPECT_EQ(assigned, moved);
  // Holds even for n = 0, because only the copy received "extra".
  EXPECT_NE(assigned, original);
}

// Size 0 leaves the loops empty, so those runs rest on the members added outside them. 5000 forces
// the object to grow after its index exists.
INSTANTIATE_TEST_SUITE_P(Sizes, ObjectOfSize, testing::Values(0, 1, 15, 16, 17, 100, 5000));

TEST(JsonObject, ValuesChangeThroughIteratorsAndFind) {
  Object o;
  for (int i = 0; i < 40; ++i) o.set(key_of(i), Value(i));
  // Only values are written. Changing a key in place would leave the index with the hash of the
  // old key.
  for (Member& m : o) m.value = Value(m.key);
  *o.find("key7") = Value(Array{});
  EXPECT_EQ(*o.find("key3"), Value("key3"));
  EXPECT_EQ(*o.find("key7"), Value(Array{}));
  // v holds its own copy of the object, and the write through find() below must land in that copy.
  Value v(o);
  ASSERT_NE(v.find("key39"), nullptr);
  *v.find("key39") = Value(false);
  EXPECT_EQ(*v.as_object().find("key39"), Value(false));
  // An array has no keys, so find() answers as it does for a missing key.
  EXPECT_EQ(Value(Array{}).find("key1"), nullptr);
}

TEST(JsonPointer, FollowsRfc6901) {
  auto doc = parse(R"({
    "toolCall": {"args": {"path": "/tmp/x"}},
    "list": [10, [20, 21], {"k": "v"}],
    "a/b": 1, "m~n": 2, "~1": 3, "": 4, " ": 5,
    "nested": {"": {"": 6}}
  })");
  // Stops here if parsing failed, since the rest refers into the parsed document.
  ASSERT_TRUE(doc) << doc.error().message();
  const Value& root = doc.value();
  struct Case {
    std::string_view pointer;
    const Value* want;  // nullptr: leads nowhere
  };
  // The expected nodes are reached with find() and array indexing, independently of pointer().
  // Among the failing cases, "/list/01" has a leading zero, "/list/" gives an empty index, "/m~2n"
  // has an unknown escape, and "/a/b" looks for a key "a" because its slash is not written as ~1.
  const Case cases[] = {
      {"", &root},
      {"/toolCall/args", root.find("toolCall")->find("args")},
      {"/toolCall/args/path", root.find("toolCall")->find("args")->find("path")},
      {"/list/0", &root.find("list")->as_array()[0]},
      {"/list/1/1", &root.find("list")->as_array()[1].as_array()[1]},
      {"/list/2/k", root.find("list")->as_array()[2].find("k")},
      {"/a~1b", root.find("a/b")},
      {"/m~0n", root.find("m~n")},
      {"/~01", root.find("~1")},  // ~0 first gives "~1", not "/"
      {"/", root.find("")},
      {"/ ", root.find(" ")},
      {"/nested//", root.find("nested")->find("")->find("")},
      {"toolCall", nullptr},  // no leading slash
      {"/missing", nullptr},
      {"/toolCall/args/path/deeper", nullptr},
      {"/list/3", nullptr},
      {"/list/-", nullptr},
      {"/list/01", nullptr},
      {"/list/+1", nullptr},
      {"/list/1x", nullptr},
      {"/list/99999999999999999999999", nullptr},
      {"/list/", nullptr},
      {"/m~2n", nullptr},
      {"/m~", nullptr},
      {"/a/b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(root.pointer(c.pointer), c.want);
  }

  // The non-const overload gives write access to the copy, and the last check shows that root
  // keeps its own "args".
  Value copy = root;
  Value* args = copy.pointer("/toolCall/args");
  ASSERT_NE(args, nullptr);
  *args = Value("replaced");
  EXPECT_EQ(*copy.pointer("/toolCall/args"), Value("replaced"));
  EXPECT_EQ(*root.pointer("/toolCall/args/path"), Value("/tmp/x"));
}

// Strings and arrays are held through a pointer and objects own one block, so copies,
// moves and assignments must hand each over exactly once (the sanitizers check the rest).
TEST(JsonValue, CopiesMovesAndAssignsEveryKind) {
  Object wide;
  for (int i = 0; i < 20; ++i) wide.set(key_of(i), Value(Array{Value(i), Value("s")}));
  // Together these cover each kind, with empty and filled forms of strings, arrays and objects.
  // The 100-character string is too long for the inline buffer of common std::string
  // implementations, so it owns heap memory as well.
  const Value samples[] = {
      Value(),
      Value(true),
      Value(7u),
      Value(-7),
      Value(-0.0),
      Value(""),
      Value(std::string(100, 'x')),
      Value(Array{}),
      Value(Array{Value("a"), Value(Array{Value(1)}), Value(Object{})}),
      Value(Object{}),
      Value(wide),
  };
  for (const Value& sample : samples) {
    SCOPED_TRACE(to_compact(sample));
    Value copy = sample;
    EXPECT_EQ(copy, sample);
    Value moved = std::move(copy);
    EXPECT_EQ(moved, sample);
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): moved-from is null

    // Pairs each of the 11 samples with each, 121 in all, so every kind of old content is replaced
    // by every kind of new content, first by copy and then by move.
    for (const Value& other : samples) {
      Value target = other;
      target = sample;
      EXPECT_EQ(target, sample);
      Value from = sample;
      // Puts the old content back, so that the move assignment also starts from the kind of
      // `other`.
      target = other;
      target = std::move(from);
      EXPECT_EQ(target, sample);
    }
    Value self = sample;
    const Value& alias = self;
    // Self-assignment must leave the value alone; freeing the old content first would destroy the
    // source.
    self = alias;
    EXPECT_EQ(self, sample);
  }

  // Assigning a part of a value to the value itself.
  Value nested(Array{Value(Array{Value("inner")}), Value(2)});
  // The source is an element of the array being replaced, so it must be taken out before that
  // array is freed.
  nested = std::move(nested.as_array()[0]);
  EXPECT_EQ(nested, Value(Array{Value("inner")}));
  Value holder(wide);
  holder = holder.as_object().begin()->value;  // a copy of a member
  EXPECT_EQ(holder, Value(Array{Value(0), Value("s")}));
  Object outer;
  outer.set("in", Value(wide));
  // The same case for Object's own move assignment: the source sits in a member of the block being
  // given up.
  outer = std::move(outer.find("in")->as_object());
  EXPECT_EQ(outer, wide);
}

TEST(JsonValue, EqualityComparesKindsAndExactContent) {
  // Both sides of the NaN case get this same value and so the same bits, which is what makes them
  // equal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Object ab;
  ab.set("a", Value(1));
  ab.set("b", Value(2));
  Object ba;
  ba.set("b", Value(2));
  ba.set("a", Value(1));
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  // 0.1 + 0.2 and 0.3 round to different doubles, and no tolerance is applied. The explicit length
  // 2 keeps the zero byte in "a\0", so that string is longer than "a".
  const Case cases[] = {
      {Value(), Value(), true},
      {Value(), Value(false), false},
      {Value(1), Value(1u), true},    // both unsigned
      {Value(1), Value(1.0), false},  // an integer is not a double
      {Value(-1), Value(-1.0), false},
      {Value(0.0), Value(-0.0), false},  // by bit pattern
      {Value(nan), Value(nan), true},
      {Value(0.1 + 0.2), Value(0.3), false},
      {Value("a"), Value("a"), true},
      {Value("a"), Value(std::string("a\0", 2)), false},
      {Value(Array{Value(1), Value("x")}), Value(Array{Value(1), Value("x")}), true},
      {Value(Array{Value(1)}), Value(Array{Value(1), Value(1)}), false},
      {Value(ab), Value(ab), true},
      {Value(ab), Value(ba), false},  // member order counts
      {Value(Object{}), Value(Array{}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << to_compact(c.a) << " vs " << to_compact(c.b);
  }
}

}  // namespace
}  // namespace velmar_protocol
