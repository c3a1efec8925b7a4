// The device table's hash index, key -> record. Internal to the device table.
//
// Guarded by the table's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "devices/packed_record.h"

namespace nas::device_table_detail {

// Key -> record, for the lookups by key that need no order: open addressing
// with linear probing and backward-shift deletion. A slot is the record's
// address with four bits of the key's hash in the alignment bits, so most
// probes that miss never touch a record.
class KeyHash {
 public:
  // Records come from malloc, aligned for any type: 16 bytes on 64-bit
  // systems leave four tag bits, 8 bytes on 32-bit ones (armhf) three.
  static_assert(alignof(std::max_align_t) >= 8);

  KeyHash() = default;
  KeyHash(KeyHash&& other) noexcept { swap(other); }
  KeyHash& operator=(KeyHash&& other) noexcept {
    KeyHash moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(KeyHash& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
  }

  Record* find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    const std::size_t hash = hashOf(key);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uintptr_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if ((slot & kTagMask) == tagOf(hash) && recordOf(slot)->key() == key) return recordOf(slot);
    }
  }

  // `record`'s key must not be held yet.
  void insert(Record* record) {
    if ((size_ + 1) * 5 > capacity() * 4) grow();
    place(record, hashOf(record->key()));
    ++size_;
  }

  void erase(Record* record) {
    std::size_t hole = slotOf(record);
    // Shift back the entries of the probe run after the hole that may move.
    for (std::size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
      const std::uintptr_t slot = slots_[i];
      if (slot == 0) break;
      const std::size_t home = hashOf(recordOf(slot)->key()) & mask_;
      // the entry may fill the hole when its home is not within (hole, i]
      if (((i - home) & mask_) >= ((i - hole) & mask_)) {
        slots_[hole] = slot;
        hole = i;
      }
    }
    slots_[hole] = 0;
    --size_;
  }

  // `replacement` has the same key as `record`.
  void replace(Record* record, Record* replacement) {
    std::uintptr_t& slot = slots_[slotOf(record)];
    slot = reinterpret_cast<std::uintptr_t>(replacement) | (slot & kTagMask);
  }

  std::size_t bytes() const { return capacity() * sizeof(std::uintptr_t); }

 private:
  static constexpr int kTagBits = alignof(std::max_align_t) >= 16 ? 4 : 3;
  static constexpr std::uintptr_t kTagMask = (std::uintptr_t{1} << kTagBits) - 1;

  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }
  // The hash's top bits: its low ones choose the slot.
  static std::uintptr_t tagOf(std::size_t hash) {
    return (hash >> (std::numeric_limits<std::size_t>::digits - kTagBits)) & kTagMask;
  }
  static Record* recordOf(std::uintptr_t slot) {
    return reinterpret_cast<Record*>(slot & ~kTagMask);
  }
  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  std::size_t slotOf(const Record* record) const {
    for (std::size_t i = hashOf(record->key()) & mask_;; i = (i + 1) & mask_)
      if (recordOf(slots_[i]) == record) return i;
  }

  void place(Record* record, std::size_t hash) {
    std::size_t i = hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = reinterpret_cast<std::uintptr_t>(record) | tagOf(hash);
  }

  void grow() {
    const std::size_t oldCapacity = capacity();
    const std::size_t newCapacity = oldCapacity == 0 ? 16 : oldCapacity * 2;
    std::unique_ptr<std::uintptr_t[]> old = std::move(slots_);
    slots_ = std::make_unique<std::uintptr_t[]>(newCapacity);  // zeroed
    mask_ = newCapacity - 1;
    for (std::size_t i = 0; i < oldCapacity; ++i)
      if (old[i] != 0) place(recordOf(old[i]), hashOf(recordOf(old[i])->key()));
  }

  std::unique_ptr<std::uintptr_t[]> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace nas::device_table_detail
