#include "devices/pointer_btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace nas {
namespace {

struct Item {
  int value;
};

struct ByValue {
  using View = int;
  using Key = int;
  static View view(const Item* item) { return item->value; }
  static View view(const Key& key) { return key; }
  static Key own(View view) { return view; }
  static int compare(View a, View b) { return a < b ? -1 : a > b ? 1 : 0; }
};

using Tree = PointerBTree<Item, ByValue>;

std::vector<int> contents(const Tree& tree) {
  std::vector<int> values;
  for (Tree::Cursor at = tree.begin(); at.valid(); at.next()) values.push_back(at.get()->value);
  return values;
}

// Drives the tree and std::set with the same random operations and checks
// that order, size and lookups agree after every batch. Each pattern
// stresses another path: rising keys (append splits), falling keys, random
// keys, and draining from the front (what the purge does to its index).
class PointerBTreeTest : public ::testing::TestWithParam<int> {};

TEST_P(PointerBTreeTest, AgreesWithStdSet) {
  const int pattern = GetParam();
  std::mt19937 random(1234 + pattern);
  std::vector<std::unique_ptr<Item>> items(20000);
  for (int i = 0; i < 20000; ++i) items[i] = std::make_unique<Item>(Item{i});
  Tree tree;
  std::set<int> expected;
  auto check = [&] {
    ASSERT_EQ(tree.size(), expected.size());
    ASSERT_EQ(contents(tree), std::vector<int>(expected.begin(), expected.end()));
  };
  for (int round = 0; round < 6; ++round) {
    for (int step = 0; step < 6000; ++step) {
      int value = pattern == 0   ? (round * 3000 + step) % 20000
                  : pattern == 1 ? 19999 - (round * 3000 + step) % 20000
                                 : static_cast<int>(random() % 20000);
      bool wantInsert = pattern == 3 ? round % 2 == 0 : random() % 3 != 0;
      if (pattern == 3 && !wantInsert) {
        if (expected.empty()) break;
        value = *expected.begin();
      }
      if (wantInsert) {
        ASSERT_EQ(tree.insert(items[value].get()), expected.insert(value).second) << value;
      } else {
        ASSERT_EQ(tree.erase(items[value].get()), expected.erase(value) == 1) << value;
      }
    }
    check();
    for (int probe : {-1, 0, 5, 777, 10000, 19999, 20000}) {
      auto lower = expected.lower_bound(probe);
      Tree::Cursor at = tree.lowerBound(probe);
      ASSERT_EQ(at.valid(), lower != expected.end()) << probe;
      if (at.valid()) {
        EXPECT_EQ(at.get()->value, *lower);
      }
      auto upper = expected.upper_bound(probe);
      at = tree.upperBound(probe);
      ASSERT_EQ(at.valid(), upper != expected.end()) << probe;
      if (at.valid()) {
        EXPECT_EQ(at.get()->value, *upper);
      }
      EXPECT_EQ(tree.find(probe) != nullptr, expected.count(probe) == 1);
    }
  }
  // Emptying the tree completely frees every node and leaves it usable.
  for (int value : std::vector<int>(expected.begin(), expected.end()))
    ASSERT_TRUE(tree.erase(items[value].get()));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.nodeBytes(), 0u);
  EXPECT_TRUE(tree.insert(items[42].get()));
  EXPECT_EQ(contents(tree), std::vector<int>{42});
}

INSTANTIATE_TEST_SUITE_P(Patterns, PointerBTreeTest, ::testing::Values(0, 1, 2, 3));

TEST(PointerBTree, EraseComparesByPointerAndReplaceKeepsPosition) {
  Item a{7}, twin{7}, b{8};
  Tree tree;
  ASSERT_TRUE(tree.insert(&a));
  EXPECT_FALSE(tree.insert(&twin));  // equal order: refused
  EXPECT_FALSE(tree.erase(&twin));   // not the element held
  ASSERT_TRUE(tree.insert(&b));
  EXPECT_TRUE(tree.replace(&a, &twin));
  EXPECT_EQ(tree.find(7), &twin);
  EXPECT_TRUE(tree.erase(&twin));
  EXPECT_EQ(contents(tree), std::vector<int>{8});
}

TEST(PointerBTree, RisingKeysFillLeaves) {
  std::vector<Item> items(64 * 100);
  Tree tree;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].value = static_cast<int>(i);
    tree.insert(&items[i]);
  }
  // Full leaves (some 8.5 bytes per element) rather than half-full ones
  // (some 17) after each split.
  EXPECT_LT(tree.nodeBytes(), items.size() * 10);
}

// A tree whose leaves keep a tag per element (here value % 7, a stand-in
// for a hash with many collisions): order is (tag, value), the tags the
// cursor reads must be the elements' own after every split, merge and
// shift, and lookups by tag must find exactly the elements of that tag.
struct ByTagThenValue {
  using Tag = std::uint32_t;
  struct View {
    std::uint32_t tag;
    int value;
  };
  using Key = View;
  static View view(const Item* item) {
    return {static_cast<std::uint32_t>(item->value % 7), item->value};
  }
  static View view(const Key& key) { return key; }
  static Key own(const View& view) { return view; }
  static Tag tag(const View& view) { return view.tag; }
  static int compare(const View& a, const View& b) {
    if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
    return a.value < b.value ? -1 : a.value > b.value ? 1 : 0;
  }
};

TEST(TaggedPointerBTreeTest, TagsTravelWithTheirElements) {
  using Tagged = PointerBTree<Item, ByTagThenValue>;
  std::mt19937 random(77);
  std::vector<std::unique_ptr<Item>> items(5000);
  for (int i = 0; i < 5000; ++i) items[i] = std::make_unique<Item>(Item{i});
  Tagged tree;
  std::set<std::pair<std::uint32_t, int>> expected;
  for (int step = 0; step < 40000; ++step) {
    const int value = static_cast<int>(random() % 5000);
    const std::pair<std::uint32_t, int> entry{static_cast<std::uint32_t>(value % 7), value};
    if (random() % 3 != 0) {
      EXPECT_EQ(tree.insert(items[value].get()), expected.insert(entry).second);
    } else {
      EXPECT_EQ(tree.erase(items[value].get()), expected.erase(entry) == 1);
    }
    if (step % 4000 != 3999) continue;
    using Entries = std::vector<std::pair<std::uint32_t, int>>;
    Entries seen;
    for (Tagged::Cursor at = tree.begin(); at.valid(); at.next()) {
      ASSERT_EQ(at.tag(), static_cast<std::uint32_t>(at.get()->value % 7));
      seen.emplace_back(at.tag(), at.get()->value);
    }
    ASSERT_EQ(seen, Entries(expected.begin(), expected.end()));
    for (std::uint32_t tag = 0; tag < 7; ++tag) {
      std::size_t found = 0;
      for (Tagged::Cursor at = tree.lowerBound({tag, -1}); at.valid() && at.tag() == tag; at.next())
        ++found;
      const auto first = expected.lower_bound({tag, -1});
      const auto last = expected.lower_bound({tag + 1, -1});
      ASSERT_EQ(found, static_cast<std::size_t>(std::distance(first, last))) << tag;
    }
  }
}

}  // namespace
}  // namespace nas
