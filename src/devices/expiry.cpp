#include "devices/expiry.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/local_time.h"

namespace nas {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `at`.
bool readFixed(std::string_view text, std::size_t& at, int width, int& value) {
  if (text.size() - at < static_cast<std::size_t>(width)) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[at + i];
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  at += width;
  return true;
}

bool readChar(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<cctz::civil_second> parseExpiryCivil(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readFixed(text, at, 4, year) || !readChar(text, at, '-') || !readFixed(text, at, 2, month) ||
      !readChar(text, at, '-') || !readFixed(text, at, 2, day))
    return std::nullopt;
  if (!readChar(text, at, ' ')) return std::nullopt;
  while (at < text.size() && text[at] == ' ') ++at;
  // the hour may have one digit or two
  if (!readFixed(text, at, 1, hour)) return std::nullopt;
  if (at < text.size() && isDigit(text[at])) hour = hour * 10 + (text[at++] - '0');
  if (!readChar(text, at, ':') || !readFixed(text, at, 2, minute) || !readChar(text, at, ':') ||
      !readFixed(text, at, 2, second))
    return std::nullopt;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
    while (at < text.size() && isDigit(text[at])) ++at;
  }
  if (at != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  return cctz::civil_second(year, month, day, hour, minute, second);
}

namespace {

// The library keeps a zone as it first read it, for the life of the
// process, so once found it is kept here too and later reads skip the
// library's locked lookup (the check reads an expiry for every record it
// stores). Until it is found every read tries again, so a zone database
// installed on the host later is honoured without a restart.
std::optional<cctz::time_zone> expiryZone() {
  static std::atomic<bool> found{false};
  static cctz::time_zone zone;
  static std::mutex loading;
  if (found.load(std::memory_order_acquire)) return zone;
  std::lock_guard<std::mutex> lock(loading);
  if (!found.load(std::memory_order_relaxed)) {
    std::optional<cctz::time_zone> loaded = loadZone(kExpiryZone);
    if (!loaded) return std::nullopt;
    zone = *loaded;
    found.store(true, std::memory_order_release);
  }
  return zone;
}

}  // namespace

std::optional<std::int64_t> parseExpiryUnix(std::string_view text) {
  std::optional<cctz::civil_second> civil = parseExpiryCivil(text);
  if (!civil) return std::nullopt;
  std::optional<cctz::time_zone> zone = expiryZone();
  if (!zone) return std::nullopt;
  return cctz::convert(*civil, *zone).time_since_epoch().count();
}

}  // namespace nas
