#include "core/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_time.h"
#include "platform/log.h"

namespace nas {
namespace {

using std::chrono::system_clock;
using Instant = system_clock::time_point;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Decimal, optional "+", leading zeros allowed; anything else (a sign "-",
// no digits, trailing text, more than fits in 64 bits) is not a number.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct FieldRange {
  int lowest, highest;
};

constexpr FieldRange kSecond{0, 59}, kMinute{0, 59}, kHour{0, 23}, kDayOfMonth{1, 31},
    kMonth{1, 12}, kDayOfWeek{0, 6};

// The set of a field's values as bits; nothing when the field is not valid.
// `open` tells whether an item was a bare "*" or "?".
std::optional<std::uint64_t> parseField(std::string_view field, FieldRange range, bool& open) {
  std::uint64_t bits = 0;
  open = false;
  std::size_t begin = 0;
  while (true) {
    std::size_t comma = field.find(',', begin);
    std::string_view item =
        field.substr(begin, comma == std::string_view::npos ? field.npos : comma - begin);
    std::int64_t from = 0, step = 1, to = 0;
    if (item == "*" || item == "?") {
      open = true;
      from = range.lowest;
      to = range.highest;
    } else if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view start = item.substr(0, slash);
      if (start == "*") {
        from = range.lowest;
      } else {
        auto value = parseNumber(start);
        if (!value || *value < range.lowest || *value > range.highest) return std::nullopt;
        from = *value;
      }
      auto every = parseNumber(item.substr(slash + 1));
      if (!every || *every < 1) return std::nullopt;
      step = *every;
      to = range.highest;
    } else {
      auto value = parseNumber(item);
      if (!value || *value < range.lowest || *value > range.highest) return std::nullopt;
      from = to = *value;
    }
    // `step` may be far beyond the range: compare the room left, never add past it.
    for (std::int64_t v = from; v <= to; v += step) {
      bits |= std::uint64_t{1} << v;
      if (to - v < step) break;
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return bits;
}

bool has(std::uint64_t bits, int value) { return (bits >> value) & 1; }

int sundayZeroWeekday(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

}  // namespace

std::optional<CalendarExpression> CalendarExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() != 6) return std::nullopt;
  CalendarExpression expression;
  bool open = false;
  auto second = parseField(fields[0], kSecond, open);
  auto minute = parseField(fields[1], kMinute, open);
  auto hour = parseField(fields[2], kHour, open);
  auto month = parseField(fields[4], kMonth, open);
  auto dayOfMonth = parseField(fields[3], kDayOfMonth, expression.daysOfMonthOpen_);
  auto dayOfWeek = parseField(fields[5], kDayOfWeek, expression.daysOfWeekOpen_);
  if (!second || !minute || !hour || !dayOfMonth || !month || !dayOfWeek) return std::nullopt;
  expression.seconds_ = *second;
  expression.minutes_ = *minute;
  expression.hours_ = static_cast<std::uint32_t>(*hour);
  expression.daysOfMonth_ = static_cast<std::uint32_t>(*dayOfMonth);
  expression.months_ = static_cast<std::uint32_t>(*month);
  expression.daysOfWeek_ = static_cast<std::uint32_t>(*dayOfWeek);
  return expression;
}

bool CalendarExpression::dayMatches(const cctz::civil_day& day) const {
  bool byMonthDay = has(daysOfMonth_, day.day());
  bool byWeekday = has(daysOfWeek_, sundayZeroWeekday(day));
  if (!daysOfMonthOpen_ && !daysOfWeekOpen_) return byMonthDay || byWeekday;
  return byMonthDay && byWeekday;
}

bool CalendarExpression::matches(const cctz::civil_second& when) const {
  return has(seconds_, when.second()) && has(minutes_, when.minute()) && has(hours_, when.hour()) &&
         has(months_, when.month()) && dayMatches(cctz::civil_day(when));
}

// Walks from the coarsest field to the finest, jumping to the start of the
// next month, day, hour or minute whenever a field does not match, so a
// search costs at most a few hundred steps per year searched.
std::optional<cctz::civil_second> CalendarExpression::nextCivilUpTo(
    cctz::civil_second after, std::int_fast64_t lastYear) const {
  cctz::civil_second c = after + 1;
  while (c.year() <= lastYear) {
    if (!has(months_, c.month())) {
      c = cctz::civil_second(cctz::civil_month(c) + 1);
    } else if (!dayMatches(cctz::civil_day(c))) {
      c = cctz::civil_second(cctz::civil_day(c) + 1);
    } else if (!has(hours_, c.hour())) {
      c = cctz::civil_second(cctz::civil_hour(c) + 1);
    } else if (!has(minutes_, c.minute())) {
      c = cctz::civil_second(cctz::civil_minute(c) + 1);
    } else if (!has(seconds_, c.second())) {
      c += 1;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<cctz::civil_second> CalendarExpression::nextAfter(cctz::civil_second after) const {
  return nextCivilUpTo(after, after.year() + kSearchYears);
}

std::optional<Instant> CalendarExpression::nextAfter(Instant after,
                                                     const cctz::time_zone& zone) const {
  using cctz::seconds;
  const auto afterSecond = std::chrono::floor<seconds>(after);
  // Beyond this a civil time has no system_clock instant.
  const auto lastInstant = std::chrono::floor<seconds>(Instant::max());
  cctz::civil_second from = cctz::convert(afterSecond, zone);
  const std::int_fast64_t lastYear = from.year() + kSearchYears;
  while (true) {
    std::optional<cctz::civil_second> candidate = nextCivilUpTo(from, lastYear);
    if (!candidate) return std::nullopt;
    const cctz::time_zone::civil_lookup found = zone.lookup(*candidate);
    if (found.kind == cctz::time_zone::civil_lookup::SKIPPED) {
      // Nothing in the gap exists: resume at the first local time after it.
      from = std::max(*candidate, cctz::convert(found.trans, zone) - 1);
      continue;
    }
    // pre is the first occurrence of a repeated time; its second one never fires.
    if (found.pre > lastInstant) return std::nullopt;
    if (Instant(found.pre) > after) return Instant(found.pre);
    if (found.kind == cctz::time_zone::civil_lookup::REPEATED) {
      from = std::max(*candidate, cctz::convert(found.trans - seconds(1), zone));
    } else {
      from = *candidate;
    }
  }
}

namespace {

// At most this many runs of one job at once: the one running and the next.
constexpr int kMaxRunsUnderWay = 2;
// A firing noticed later than this is a missed one and is not made up.
constexpr auto kLateFiringGrace = std::chrono::seconds(1);
// The longest the timing thread sleeps without reading the clock, so a wall
// clock set back is noticed within about a second.
constexpr auto kLongestWait = std::chrono::seconds(1);

struct Job {
  std::string name;
  CalendarExpression expression;
  std::function<void()> run;
  std::optional<Instant> next;  // guarded by Scheduler::Impl::mutex
  int underWay = 0;             // guarded by RunTracker::mutex
};

// Outlives the scheduler: detached runs report back here when they end.
struct RunTracker {
  std::mutex mutex;
  std::condition_variable changed;
  int underWay = 0;
};

void finishRun(Job& job, RunTracker& tracker) {
  std::lock_guard lock(tracker.mutex);
  --job.underWay;
  --tracker.underWay;
  tracker.changed.notify_all();
}

void runOnce(const std::shared_ptr<Job>& job, const std::shared_ptr<RunTracker>& tracker,
             const Scheduler::NoticeSink& notices) {
  try {
    job->run();
  } catch (const std::exception& e) {
    notices("schedule: " + job->name + " run failed: " + e.what());
  } catch (...) {
    notices("schedule: " + job->name + " run failed: unknown exception");
  }
  finishRun(*job, *tracker);
}

}  // namespace

struct Scheduler::Impl {
  Clock clock;
  cctz::time_zone zone;
  NoticeSink notices;
  std::shared_ptr<RunTracker> tracker = std::make_shared<RunTracker>();

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Job>> jobs;
  bool started = false;
  Instant lastSeen;  // the clock's last reading, to notice it being set back
  bool stopping = false;
  std::uint64_t pollsRequested = 0;
  std::uint64_t pollsDone = 0;
  std::thread timer;

  void fire(const std::shared_ptr<Job>& job, Instant due) {
    bool full = false;
    {
      std::lock_guard lock(tracker->mutex);
      full = job->underWay >= kMaxRunsUnderWay;
      if (!full) {
        ++job->underWay;
        ++tracker->underWay;
      }
    }
    if (full) {
      notices("schedule: " + job->name + " still running twice, skipping the " +
              cctz::format("%H:%M:%S", due, zone) + " run");
      return;
    }
    try {
      std::thread([job, tracker = tracker, notices = notices] {
        runOnce(job, tracker, notices);
      }).detach();
    } catch (const std::system_error& e) {
      finishRun(*job, *tracker);
      notices("schedule: cannot start a " + job->name + " run: " + e.what());
    }
  }

  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const std::uint64_t pollSeen = pollsRequested;
      const Instant now = clock();
      if (now < lastSeen) {
        // Set back: the planned firings may lie far ahead now.
        for (auto& job : jobs) job->next = job->expression.nextAfter(now, zone);
      }
      lastSeen = now;
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestWait);
      for (auto& job : jobs) {
        if (job->next && *job->next <= now) {
          if (now - *job->next < kLateFiringGrace) fire(job, *job->next);
          job->next = job->expression.nextAfter(now, zone);
        }
        if (job->next) wait = std::min(wait, *job->next - now);
      }
      pollsDone = pollSeen;
      wake.notify_all();
      wake.wait_for(lock, wait, [&] { return stopping || pollsRequested != pollSeen; });
    }
  }
};

Scheduler::Scheduler() : Scheduler(&system_clock::now, localZone()) {}

Scheduler::Scheduler(Clock clock, cctz::time_zone zone, NoticeSink notices)
    : impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->zone = zone;
  impl_->notices = notices ? std::move(notices) : NoticeSink(&plainErrorLine);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->timer.joinable()) impl_->timer.join();
}

bool Scheduler::addJob(const std::string& name, const std::string& expression,
                       std::function<void()> run) {
  std::optional<CalendarExpression> parsed = CalendarExpression::parse(expression);
  if (!parsed) return false;
  auto job = std::make_shared<Job>();
  job->name = name;
  job->expression = *parsed;
  job->run = std::move(run);
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) job->next = job->expression.nextAfter(impl_->clock(), impl_->zone);
  impl_->jobs.push_back(std::move(job));
  impl_->wake.notify_all();
  return true;
}

void Scheduler::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  // Taken here, not on the new thread, so "strictly after start()" means
  // after this call.
  const Instant startedAt = impl_->clock();
  impl_->lastSeen = startedAt;
  for (auto& job : impl_->jobs) job->next = job->expression.nextAfter(startedAt, impl_->zone);
  impl_->timer = std::thread([impl = impl_.get()] { impl->loop(); });
}

bool Scheduler::poll(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->started) return false;
  const std::uint64_t wanted = ++impl_->pollsRequested;
  impl_->wake.notify_all();
  return impl_->wake.wait_for(lock, timeout, [&] { return impl_->pollsDone >= wanted; });
}

bool Scheduler::waitUntilIdle(std::chrono::milliseconds timeout) {
  RunTracker& tracker = *impl_->tracker;
  std::unique_lock lock(tracker.mutex);
  return tracker.changed.wait_for(lock, timeout, [&] { return tracker.underWay == 0; });
}

}  // namespace nas
