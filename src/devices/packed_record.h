// The device table's record: one allocation holding a device's fields packed
// with their lengths (its client's texts possibly in a block it shares), and
// the scan constant that goes with reading records where they lie. Internal
// to the device table.
//
// A record is owned by one content, the table's or a replacement's, and read
// or written only by whoever may touch that content (the table's mutex, or
// the replacement's one builder).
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
#include "devices/shared_texts.h"

namespace nas::device_table_detail {

using Clock = DeviceTable::Clock;

// One record: a single allocation holding the expiry instant, the flags and
// the texts, each as a LEB128 length and its bytes. The Mac text is left out
// when it equals the key, as it always does for the agent's own stores. The
// stored JSON form is rebuilt from these fields on demand.
//
// Two forms: inline, every text in the record (key, Name, IP, Mac,
// Password, ExpiredAt); shared, the client's texts (Name, Password,
// ExpiredAt) in a SharedTexts block that the record refers to and holds a
// reference on (key, IP, Mac in the record). Which form a store takes is
// TextSharing's choice; readers see no difference.
//
// A store over a record whose new form fits in its allocation writes it in
// place: the record keeps its address, so the key map and the hash index need
// no change at all (the check stores every record three times, each time with
// a flag or the IP changed).
struct Record {
  Clock::rep expiry;  // steady-clock ticks; Clock::time_point::min() when stored already expired
  std::uint8_t flags;
  char firstPacked;  // the packed texts start here and run to the allocation's end

  enum : std::uint8_t { kAuth = 1, kOnline = 2, kMacIsKey = 4, kShared = 8 };
  static constexpr std::uint8_t kFormFlags = kMacIsKey | kShared;
  enum Text { kKey, kName, kIP, kMac, kPassword, kExpiredAt, kTextCount };
  using Texts = std::array<std::string_view, kTextCount>;

  static Texts textsOf(std::string_view key, const Device& device) {
    return {key, device.Name, device.IP, device.Mac, device.Password, device.ExpiredAt};
  }

  // Whether `texts` is held in the record (not in `shared`), in this order.
  static bool packedHere(int text, bool macIsKey, bool shared) {
    if (text == kMac) return !macIsKey;
    if (shared) return text == kKey || text == kIP;
    return true;
  }
  // The order the packed texts lie in.
  static constexpr Text kPackedOrder[kTextCount] = {kKey, kName, kIP, kMac, kPassword, kExpiredAt};

  // Bytes a record holding `texts` takes, its client's texts in `shared`
  // when that is not null.
  static std::size_t bytesFor(const Texts& texts, const SharedTexts* shared) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    std::size_t bytes = offsetof(Record, firstPacked) + (shared ? sizeof(SharedTexts*) : 0);
    for (Text i : kPackedOrder) {
      if (!packedHere(i, macIsKey, shared)) continue;
      bytes += lengthBytes(texts[i].size()) + texts[i].size();
    }
    return std::max(bytes, sizeof(Record));
  }

  // A record stored without an IP (as a sync or an event stores it) gets room
  // for an IPv4 address: the check that follows gives most records one, which
  // then fits where the record lies instead of moving it to a new allocation
  // in every index.
  static constexpr std::size_t kRoomForAnAddress = 15;

  // A new record; takes a reference on `shared` when that is not null.
  static Record* make(const Texts& texts, SharedTexts* shared, bool auth, bool online,
                      Clock::rep expiry) {
    const std::size_t bytes =
        bytesFor(texts, shared) + (texts[kIP].empty() ? kRoomForAnAddress : 0);
    auto* record = static_cast<Record*>(std::malloc(bytes));
    if (!record) throw std::bad_alloc();
    if (shared) shared->addReference();
    record->write(texts, shared, auth, online, expiry);
    return record;
  }

  static void destroy(Record* record) {
    if (SharedTexts* shared = record->sharedTexts()) SharedTexts::release(shared);
    std::free(record);
  }

  // Bytes the allocation can hold: a new form up to this size is written in place.
  std::size_t capacity() const { return malloc_usable_size(const_cast<Record*>(this)); }

  // Bytes the current form takes.
  std::size_t usedBytes() const {
    const char* at = packed() + ((flags & kShared) ? sizeof(SharedTexts*) : 0);
    for (Text i : kPackedOrder)
      if (packedHere(i, flags & kMacIsKey, flags & kShared)) readText(at);
    return std::max(static_cast<std::size_t>(at - reinterpret_cast<const char*>(this)),
                    sizeof(Record));
  }

  // The block holding this record's client texts; null in the inline form.
  SharedTexts* sharedTexts() const {
    if (!(flags & kShared)) return nullptr;
    SharedTexts* shared;
    std::memcpy(&shared, packed(), sizeof shared);
    return shared;
  }

  // A copy of this record's bytes, for an undo log (it holds a reference of
  // its own on the shared texts).
  Record* copy() const {
    const std::size_t bytes = usedBytes();
    auto* saved = static_cast<Record*>(std::malloc(bytes));
    if (!saved) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(saved), this, bytes);
    if (SharedTexts* shared = sharedTexts()) shared->addReference();
    return saved;
  }

  // Puts the bytes of `saved` (a copy() of an earlier form) back.
  void restore(const Record& saved) {
    SharedTexts* before = sharedTexts();
    std::memcpy(static_cast<void*>(this), &saved, saved.usedBytes());
    if (SharedTexts* now = sharedTexts()) now->addReference();
    if (before) SharedTexts::release(before);
  }

  static std::uint8_t flagsFor(const Texts& texts, const SharedTexts* shared, bool auth,
                               bool online) {
    return static_cast<std::uint8_t>((auth ? kAuth : 0) | (online ? kOnline : 0) |
                                     (texts[kMac] == texts[kKey] ? kMacIsKey : 0) |
                                     (shared ? kShared : 0));
  }

  // Writes a new form over this record, keeping its allocation: `texts`
  // must fit (bytesFor(texts, shared) <= capacity()). The reference on the
  // old shared texts is given up, one on `shared` taken.
  void overwrite(const Texts& texts, SharedTexts* shared, bool auth, bool online,
                 Clock::rep newExpiry) {
    SharedTexts* before = sharedTexts();
    if (shared) shared->addReference();
    write(texts, shared, auth, online, newExpiry);
    if (before) SharedTexts::release(before);
  }

  char* packed() { return reinterpret_cast<char*>(this) + offsetof(Record, firstPacked); }
  const char* packed() const {
    return reinterpret_cast<const char*>(this) + offsetof(Record, firstPacked);
  }

  static std::size_t lengthBytes(std::size_t size) { return SharedTexts::lengthBytes(size); }
  static std::string_view readText(const char*& at) { return SharedTexts::readText(at); }

  std::string_view text(Text which) const {
    const bool macIsKey = flags & kMacIsKey;
    if (which == kMac && macIsKey) which = kKey;
    if (SharedTexts* shared = sharedTexts()) {
      switch (which) {
        case kName:
          return shared->name();
        case kPassword:
          return shared->password();
        case kExpiredAt:
          return shared->expiredAt();
        default:
          break;
      }
    }
    const char* at = packed() + ((flags & kShared) ? sizeof(SharedTexts*) : 0);
    for (Text i : kPackedOrder) {
      if (!packedHere(i, macIsKey, flags & kShared)) continue;
      std::string_view text = readText(at);
      if (i == which) return text;
    }
    return {};  // not reached
  }

  // Every text in one pass.
  Texts texts() const {
    Texts all;
    const bool macIsKey = flags & kMacIsKey;
    SharedTexts* shared = sharedTexts();
    const char* at = packed() + (shared ? sizeof(SharedTexts*) : 0);
    for (Text i : kPackedOrder)
      if (packedHere(i, macIsKey, shared)) all[i] = readText(at);
    if (macIsKey) all[kMac] = all[kKey];
    if (shared) {
      all[kName] = shared->name();
      all[kPassword] = shared->password();
      all[kExpiredAt] = shared->expiredAt();
    }
    return all;
  }

  // Whether this record's client texts are these.
  bool sameClientTexts(const Texts& texts) const {
    if (SharedTexts* shared = sharedTexts())
      return shared->holds(texts[kName], texts[kPassword], texts[kExpiredAt]);
    const Texts mine = this->texts();
    return mine[kName] == texts[kName] && mine[kPassword] == texts[kPassword] &&
           mine[kExpiredAt] == texts[kExpiredAt];
  }

  std::string_view key() const {
    const char* at = packed() + ((flags & kShared) ? sizeof(SharedTexts*) : 0);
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

 private:
  // Fills fresh or reused bytes; references are the callers' business.
  void write(const Texts& texts, SharedTexts* shared, bool auth, bool online,
             Clock::rep newExpiry) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    expiry = newExpiry;
    flags = flagsFor(texts, shared, auth, online);
    char* out = packed();
    if (shared) {
      std::memcpy(out, &shared, sizeof shared);
      out += sizeof shared;
    }
    // memmove: the key may be a view of this very record's key (a visitor
    // storing the record it visits), which lands where it already is
    for (Text i : kPackedOrder)
      if (packedHere(i, macIsKey, shared)) out = SharedTexts::writeText(out, texts[i]);
  }
};

// Scans are bound by memory latency (records lie where they were
// allocated, not in key order), so they ask for the record a few steps
// ahead. (Written out in each loop: GCC drops a helper function whose only
// effect is a prefetch.)
constexpr int kPrefetchDistance = 8;

}  // namespace nas::device_table_detail
