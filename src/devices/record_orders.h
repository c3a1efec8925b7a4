// The orders the device table's B+trees keep its records in (by key, by the
// hash of the folded Name, by expiry instant), and those trees. Internal to
// the device table.
//
// Stateless comparisons; the trees are guarded by the table's mutex.
#pragma once

#include <cstdint>
#include <string_view>

#include "devices/packed_record.h"
#include "devices/pointer_btree.h"
#include "platform/ascii.h"

namespace nas::device_table_detail {

inline int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The index comparison of texts: bytes, with only A-Z folded to lower case.
inline int compareFolded(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(lowerAscii(a[i]));
    auto y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Expiry instants less than a second apart. A record stored again with the
// same ExpiredAt gets the same whole-second time to live, measured from
// another fraction of the current second; keeping its instant then spares
// the expiry index a move (the sentinels min and max only match themselves).
inline bool closeInstants(Clock::rep a, Clock::rep b) {
  constexpr Clock::rep kMin = Clock::time_point::min().time_since_epoch().count();
  constexpr Clock::rep kMax = Clock::time_point::max().time_since_epoch().count();
  if (a == kMin || b == kMin || a == kMax || b == kMax) return a == b;
  constexpr Clock::rep kSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  return (a > b ? a - b : b - a) < kSecond;
}

struct ByKey {
  using View = std::string_view;
  using Key = std::string;
  static View view(const Record* record) { return record->key(); }
  static View view(const Key& key) { return key; }
  static Key own(View view) { return Key(view); }
  static int compare(View a, View b) { return compareBytes(a, b); }
};

// The hash of a text with A-Z folded to lower case (32-bit FNV-1a): texts
// equal under the index comparison hash alike.
inline std::uint32_t foldedHash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(lowerAscii(c));
    hash *= 16777619u;
  }
  return hash;
}

// The Name index, kept for visitByName(): records grouped by the hash of
// their folded Name, each group in key order. The hash is the tag kept in
// the leaves, so a lookup reads only the records of its group (and skips
// the rare other Name of the same hash). Its defined order, by folded Name
// then key, is produced on demand by visitIndex().
struct ByNameHash {
  using Tag = std::uint32_t;
  struct View {
    std::uint32_t hash;
    std::string_view key;
  };
  struct Key {
    std::uint32_t hash = 0;
    std::string key;
  };
  static View view(const Record* record) {
    return {foldedHash(record->text(Record::kName)), record->key()};
  }
  static View view(const Key& key) { return {key.hash, key.key}; }
  static Key own(const View& view) { return {view.hash, std::string(view.key)}; }
  static Tag tag(const View& view) { return view.hash; }
  static int compare(const View& a, const View& b) {
    if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
    return compareBytes(a.key, b.key);
  }
};

struct ByExpiry {
  struct View {
    Clock::rep expiry = 0;
    std::uintptr_t identity = 0;  // orders records of equal expiry
  };
  using Key = View;
  static View view(const Record* record) {
    return {record->expiry, reinterpret_cast<std::uintptr_t>(record)};
  }
  static View view(const Key& key) { return key; }
  static Key own(const View& view) { return view; }
  static int compare(const View& a, const View& b) {
    if (a.expiry != b.expiry) return a.expiry < b.expiry ? -1 : 1;
    return a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0;
  }
};

using KeyTree = PointerBTree<Record, ByKey>;
using NameTree = PointerBTree<Record, ByNameHash>;
using ExpiryTree = PointerBTree<Record, ByExpiry>;

}  // namespace nas::device_table_detail
