// The texts a client's records have in common (Name, Password, ExpiredAt),
// held once for the records that share them, and the rule that decides when
// a stored record shares them. Internal to the device table.
//
// A block and its reference count are owned by one content (the table's, or
// a replacement's while it is built apart) and touched only by whoever may
// touch that content: the table's mutex, or the replacement's one builder.
// Two contents never share a block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

namespace nas::device_table_detail {

// One allocation: a reference count and the three texts, each as a LEB128
// length and its bytes.
struct SharedTexts {
  std::uint32_t references;
  char firstPacked;

  static SharedTexts* make(std::string_view name, std::string_view password,
                           std::string_view expiredAt) {
    const std::size_t bytes = offsetof(SharedTexts, firstPacked) + lengthBytes(name.size()) +
                              name.size() + lengthBytes(password.size()) + password.size() +
                              lengthBytes(expiredAt.size()) + expiredAt.size();
    auto* block = static_cast<SharedTexts*>(std::malloc(std::max(bytes, sizeof(SharedTexts))));
    if (!block) throw std::bad_alloc();
    block->references = 1;
    char* out = block->packed();
    for (std::string_view text : {name, password, expiredAt}) out = writeText(out, text);
    return block;
  }

  void addReference() { ++references; }
  static void release(SharedTexts* block) {
    if (--block->references == 0) std::free(block);
  }

  std::string_view name() const { return textAt(0); }
  std::string_view password() const { return textAt(1); }
  std::string_view expiredAt() const { return textAt(2); }

  bool holds(std::string_view name, std::string_view password, std::string_view expiredAt) const {
    const char* at = packed();
    return readText(at) == name && readText(at) == password && readText(at) == expiredAt;
  }

  // Bytes this block takes (for the table's own count).
  std::size_t usedBytes() const {
    const std::string_view last = expiredAt();
    return static_cast<std::size_t>(last.data() + last.size() -
                                    reinterpret_cast<const char*>(this));
  }

  static std::size_t lengthBytes(std::size_t size) {
    std::size_t bytes = 1;
    while (size >= 0x80) {
      size >>= 7;
      ++bytes;
    }
    return bytes;
  }

  // Writes `text` as its length and bytes at `out`; returns the end. The
  // text may lie where it is written (memmove).
  static char* writeText(char* out, std::string_view text) {
    std::size_t size = text.size();
    do {
      *out++ = static_cast<char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0));
      size >>= 7;
    } while (size != 0);
    std::memmove(out, text.data(), text.size());
    return out + text.size();
  }

  static std::string_view readText(const char*& at) {
    std::size_t size = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<unsigned char>(*at++);
      size |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    std::string_view text(at, size);
    at += size;
    return text;
  }

 private:
  char* packed() { return reinterpret_cast<char*>(this) + offsetof(SharedTexts, firstPacked); }
  const char* packed() const {
    return reinterpret_cast<const char*>(this) + offsetof(SharedTexts, firstPacked);
  }
  std::string_view textAt(int which) const {
    const char* at = packed();
    std::string_view text;
    for (int i = 0; i <= which; ++i) text = readText(at);
    return text;
  }
};

// When a newly stored record shares its client's texts. A block costs an
// allocation of its own, and each record that refers to it a pointer; what
// it saves is the texts in every record after the first few. So the first
// records of a client stored in a row keep their texts inline, and from the
// next one on (the second when the texts are long, the fourth for short
// ones such as a real client's) they share one block. Stores of a client's
// devices come in a row (one client object of a list, one event), so a
// client of many devices holds its texts a few times at most, whatever the
// count; a client of one to three devices with short texts costs what it
// did before.
//
// Only sharing depends on this choice, never what a record holds: a block
// is only ever taken when it holds exactly the record's texts.
class TextSharing {
 public:
  TextSharing() = default;
  TextSharing(const TextSharing&) = delete;
  TextSharing& operator=(const TextSharing&) = delete;
  ~TextSharing() { reset(); }

  // The block a new record with these texts refers to (its reference is the
  // caller's to take), or null: the record holds them inline.
  SharedTexts* choose(std::string_view name, std::string_view password,
                      std::string_view expiredAt) {
    if (block_ && block_->holds(name, password, expiredAt)) return block_;
    const std::uint64_t hash = hashOf(name, password, expiredAt);
    if (run_ > 0 && hash == lastHash_) {
      ++run_;
    } else {
      run_ = 1;
      lastHash_ = hash;
    }
    const std::size_t texts = name.size() + password.size() + expiredAt.size();
    if (run_ < (texts >= kLongTexts ? 2u : 4u)) return nullptr;
    if (block_) SharedTexts::release(block_);
    block_ = SharedTexts::make(name, password, expiredAt);  // this reference is the cache's
    return block_;
  }

  // Drops the cached block (its records keep it): before the content it
  // belongs to changes hands.
  void reset() {
    if (block_) SharedTexts::release(block_);
    block_ = nullptr;
    run_ = 0;
  }

 private:
  static std::uint64_t hashOf(std::string_view name, std::string_view password,
                              std::string_view expiredAt) {
    const std::hash<std::string_view> hash;
    std::uint64_t h = hash(name);
    h = h * 0x9e3779b97f4a7c15ull ^ hash(password);
    h = h * 0x9e3779b97f4a7c15ull ^ hash(expiredAt);
    return h;
  }

  // Texts of this many bytes or more are shared from a client's second
  // record on.
  static constexpr std::size_t kLongTexts = 64;

  SharedTexts* block_ = nullptr;
  std::uint64_t lastHash_ = 0;
  std::uint32_t run_ = 0;  // stores in a row with texts of lastHash_
};

}  // namespace nas::device_table_detail
