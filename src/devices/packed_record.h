// The device table's record: one allocation holding a device's fields packed
// with their lengths, and the scan constant that goes with reading records
// where they lie. Internal to the device table (device_table.cpp and
// index_visits.cpp).
//
// A record is owned by the table and read or written only under its mutex.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "devices/device.h"
#include "devices/device_table.h"
#include "devices/device_view.h"

namespace nas::device_table_detail {

using Clock = DeviceTable::Clock;

// One record: a single allocation holding the expiry instant, the two flags
// and the six texts, each as a LEB128 length and its bytes. The Mac text is
// left out when it equals the key, as it always does for the agent's own
// stores. The stored JSON form is rebuilt from these fields on demand.
//
// A store over a record whose new form fits in its allocation writes it in
// place: the record keeps its address, so the key map and the hash index need
// no change at all (the check stores every record three times, each time with
// a flag or the IP changed).
struct Record {
  Clock::rep expiry;  // steady-clock ticks; Clock::time_point::min() when stored already expired
  std::uint8_t flags;
  char firstPacked;  // the packed texts start here and run to the allocation's end

  enum : std::uint8_t { kAuth = 1, kOnline = 2, kMacIsKey = 4 };
  enum Text { kKey, kName, kIP, kMac, kPassword, kExpiredAt, kTextCount };
  using Texts = std::array<std::string_view, kTextCount>;

  static Texts textsOf(std::string_view key, const Device& device) {
    return {key, device.Name, device.IP, device.Mac, device.Password, device.ExpiredAt};
  }

  // Bytes a record holding `texts` takes.
  static std::size_t bytesFor(const Texts& texts) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    std::size_t bytes = offsetof(Record, firstPacked);
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && macIsKey) continue;
      bytes += lengthBytes(texts[i].size()) + texts[i].size();
    }
    return std::max(bytes, sizeof(Record));
  }

  // A record stored without an IP (as a sync or an event stores it) gets room
  // for an IPv4 address: the check that follows gives most records one, which
  // then fits where the record lies instead of moving it to a new allocation
  // in every index.
  static constexpr std::size_t kRoomForAnAddress = 15;

  static Record* make(const Texts& texts, bool auth, bool online, Clock::rep expiry) {
    const std::size_t bytes = bytesFor(texts) + (texts[kIP].empty() ? kRoomForAnAddress : 0);
    auto* record = static_cast<Record*>(std::malloc(bytes));
    if (!record) throw std::bad_alloc();
    record->write(texts, auth, online, expiry);
    return record;
  }

  static void destroy(Record* record) { std::free(record); }

  // Bytes the allocation can hold: a new form up to this size is written in place.
  std::size_t capacity() const { return malloc_usable_size(const_cast<Record*>(this)); }

  // Bytes the current form takes.
  std::size_t usedBytes() const {
    const std::string_view last = text(kExpiredAt);
    return std::max(
        static_cast<std::size_t>(last.data() + last.size() - reinterpret_cast<const char*>(this)),
        sizeof(Record));
  }

  // A copy of this record's bytes, for an undo log.
  Record* copy() const {
    const std::size_t bytes = usedBytes();
    auto* saved = static_cast<Record*>(std::malloc(bytes));
    if (!saved) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(saved), this, bytes);
    return saved;
  }

  // Puts the bytes of `saved` (a copy() of an earlier form) back.
  void restore(const Record& saved) {
    std::memcpy(static_cast<void*>(this), &saved, saved.usedBytes());
  }

  static std::uint8_t flagsFor(const Texts& texts, bool auth, bool online) {
    return static_cast<std::uint8_t>((auth ? kAuth : 0) | (online ? kOnline : 0) |
                                     (texts[kMac] == texts[kKey] ? kMacIsKey : 0));
  }

  // `texts` must fit: bytesFor(texts) <= capacity().
  void write(const Texts& texts, bool auth, bool online, Clock::rep newExpiry) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    expiry = newExpiry;
    flags = flagsFor(texts, auth, online);
    char* out = packed();
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && macIsKey) continue;
      std::size_t size = texts[i].size();
      do {
        *out++ = static_cast<char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0));
        size >>= 7;
      } while (size != 0);
      // memmove: the key may be a view of this very record's key (a visitor
      // storing the record it visits), which lands where it already is
      std::memmove(out, texts[i].data(), texts[i].size());
      out += texts[i].size();
    }
  }

  char* packed() { return reinterpret_cast<char*>(this) + offsetof(Record, firstPacked); }
  const char* packed() const {
    return reinterpret_cast<const char*>(this) + offsetof(Record, firstPacked);
  }

  static std::size_t lengthBytes(std::size_t size) {
    std::size_t bytes = 1;
    while (size >= 0x80) {
      size >>= 7;
      ++bytes;
    }
    return bytes;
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

  std::string_view text(Text which) const {
    if (which == kMac && (flags & kMacIsKey)) which = kKey;
    const char* at = packed();
    for (int i = 0;; ++i) {
      if (i == kMac && (flags & kMacIsKey)) continue;
      std::string_view text = readText(at);
      if (i == which) return text;
    }
  }

  // Every text in one pass.
  Texts texts() const {
    Texts all;
    const char* at = packed();
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && (flags & kMacIsKey)) continue;
      all[i] = readText(at);
    }
    if (flags & kMacIsKey) all[kMac] = all[kKey];
    return all;
  }

  std::string_view key() const {
    const char* at = packed();
    return readText(at);
  }
  bool auth() const { return flags & kAuth; }
  bool online() const { return flags & kOnline; }
  bool expiredAt(Clock::time_point now) const { return now.time_since_epoch().count() > expiry; }

  DeviceView view() const {
    const Texts all = texts();
    return {auth(), online(), all[kName], all[kIP], all[kMac], all[kPassword], all[kExpiredAt]};
  }

  void fill(Device& device) const {
    const Texts all = texts();
    device.Auth = auth();
    device.Online = online();
    device.Name.assign(all[kName]);
    device.IP.assign(all[kIP]);
    device.Mac.assign(all[kMac]);
    device.Password.assign(all[kPassword]);
    device.ExpiredAt.assign(all[kExpiredAt]);
  }
};

// Scans are bound by memory latency (records lie where they were
// allocated, not in key order), so they ask for the record a few steps
// ahead. (Written out in each loop: GCC drops a helper function whose only
// effect is a prefetch.)
constexpr int kPrefetchDistance = 8;

}  // namespace nas::device_table_detail
