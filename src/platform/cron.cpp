/*
 * Parses cron specs into one bitmask per field and finds the next matching instant in a time zone,
 * and runs jobs on those schedules through a TimerService. Parse resolves an optional zone prefix,
 * then descriptors, then five or six fields. Next walks forward from a time, jumping to the next
 * month, day, hour or minute whenever a field fails. The Scheduler keeps jobs in a map under mu_;
 * each job has its own mutex, an active flag and a one-shot timer that runs the task and then
 * calls arm to set the next timer.
 */
#include "platform/cron.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/strings.hpp"
#include "platform/time_zone.hpp"

namespace klv::cron {

// Copies of a Schedule share one loaded zone through the shared pointer.
struct Schedule::Zone {
  cctz::time_zone tz;
};

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

struct Bounds {
  int min;
  int max;
  // Names are matched case-insensitively; null for purely numeric fields.
  const std::array<const char*, 13>* names;  // index = value
};

// Index 0 is empty because months start at 1; empty entries never match.
constexpr std::array<const char*, 13> kMonths = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
// The trailing empty entries only pad the table to the shared size of 13.
constexpr std::array<const char*, 13> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat",
                                               "",    "",    "",    "",    "",    ""};

// Returns the index of a matching name, else an integer in 0..1000; field checks it against the
// field's own bounds.
Result<int> number(std::string_view text, const Bounds& b) {
  std::string lower = strings::lower(std::string(text));
  if (b.names) {
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (*(*b.names)[i] && lower == (*b.names)[i]) return static_cast<int>(i);
    }
  }
  auto v = strings::parseInt(lower);
  if (!v || *v < 0 || *v > 1000) return Error(fmt::format("failed to parse int from {}", text));
  return static_cast<int>(*v);
}

// One field: a comma-separated list of *, ?, a, a-b, each with an optional /step.
Result<uint64_t> field(std::string_view text, const Bounds& b, bool& star) {
  // Bit v set means value v matches; the largest bound, 59, fits in 64 bits.
  uint64_t bits = 0;
  for (auto part : strings::split(std::string(text), ',')) {
    std::string range = part;
    int step = 1;
    bool stepped = false;
    if (auto slash = part.find('/'); slash != std::string::npos) {
      range = part.substr(0, slash);
      auto s = strings::parseInt(part.substr(slash + 1));
      if (!s || *s <= 0 || *s > 1000)
        return Error(fmt::format("step of range should be a positive number: {}", part));
      step = static_cast<int>(*s);
      stepped = true;
    }
    int start, end;
    if (range == "*" || range == "?") {
      start = b.min;
      end = b.max;
      // "*/2" restricts the field: only an unstepped star leaves it open.
      if (step == 1) star = true;
    } else if (auto dash = range.find('-'); dash != std::string::npos) {
      auto lo = number(range.substr(0, dash), b);
      if (!lo) return lo.error();
      auto hi = number(range.substr(dash + 1), b);
      if (!hi) return hi.error();
      start = *lo;
      end = *hi;
    } else {
      auto v = number(range, b);
      if (!v) return v.error();
      start = *v;
      // A single value with a step runs to the field maximum: "5/15" in minutes sets 5, 20, 35 and
      // 50.
      end = stepped ? b.max : *v;
    }
    if (start < b.min)
      return Error(
          fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, part));
    if (end > b.max)
      return Error(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, part));
    if (start > end)
      return Error(
          fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, part));
    // The bounds checks above keep every shift below 64. Example: "10-20/5" sets bits 10, 15 and
    // 20.
    for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  }
  // Sunday may be written 7.
  if (b.names == &kDays && (bits >> 7) & 1) bits = (bits & ~(uint64_t{1} << 7)) | 1;
  // For day of week bit 7 is folded away, so the mask fits bits 0..6.
  return bits;
}

// A Go-style duration: "90s", "1h30m", "500ms", "1.5h".
std::optional<int64_t> durationMs(std::string_view text) {
  // A number with no unit also fails, because the empty unit matches no scale.
  if (text.empty()) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (start == i) return std::nullopt;
    // Fractions are allowed: "1.5h" gives 1.5 × 3,600,000 = 5,400,000 ms.
    double value = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
    size_t unitStart = i;
    // The unit is the whole run of non-digit bytes, so the multibyte "µs" is read as one unit.
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.')
      ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double scale;
    if (unit == "h")
      scale = 3'600'000;
    else if (unit == "m")
      scale = 60'000;
    else if (unit == "s")
      scale = 1'000;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "us" || unit == "µs")
      scale = 1e-3;
    else if (unit == "ns")
      scale = 1e-6;
    else
      return std::nullopt;
    total += value * scale;
  }
  // The negated comparison also rejects NaN; totals above 1e15 ms are refused before the cast.
  if (!(total >= 0) || total > 1e15) return std::nullopt;
  // Parts of a millisecond are truncated: "1500us" gives 1.
  return static_cast<int64_t>(total);
}

Seconds startOf(const cctz::time_zone& tz, const cctz::civil_day& day) {
  // When midnight occurs twice, pre is its earlier instant.
  auto found = tz.lookup(cctz::civil_second(day));
  // A midnight that the clock skipped starts at the change.
  return found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
}

int nextBit(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so such starts find no bit.
  uint64_t rest = from >= 64 ? 0 : bits >> from;
  // Example: bits 0 and 30 set, from 10: rest's lowest bit is at 20, so 30 is returned.
  return rest ? from + std::countr_zero(rest) : -1;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view spec) {
  std::string text(strings::trim(spec));
  Schedule s;
  auto zone = std::make_shared<Zone>();
  // The local zone is the default; a prefix names a zone that runs up to the first space.
  zone->tz = cctz::local_time_zone();
  for (const char* prefix : {"TZ=", "CRON_TZ="}) {
    if (!strings::startsWith(text, prefix)) continue;
    auto space = text.find(' ');
    std::string name = text.substr(
        std::string_view(prefix).size(),
        space == std::string::npos ? std::string::npos : space - std::string_view(prefix).size());
    if (!zoneinfo::load(name, zone->tz))
      return Error(fmt::format("provided bad location {}", name));
    // A prefix with no space leaves nothing, which then fails as an empty spec.
    text =
        space == std::string::npos ? std::string() : std::string(strings::trim(text.substr(space)));
    break;
  }
  s.zone_ = zone;
  if (text.empty()) return Error("empty spec string");

  if (text[0] == '@') {
    static const std::map<std::string, std::string> kDescriptors = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    if (strings::startsWith(text, "@every ")) {
      // The duration follows the seven characters of "@every "; below, 2500ms becomes 2000 and
      // 500ms becomes 1000.
      auto ms = durationMs(strings::trim(text.substr(7)));
      if (!ms) return Error(fmt::format("failed to parse duration {}: {}", text, text.substr(7)));
      // Whole seconds, at least one.
      s.everyMs_ = std::max<int64_t>(1000, *ms / 1000 * 1000);
      return s;
    }
    // Descriptors match case-insensitively and each expands to a six-field spec with seconds 0.
    auto it = kDescriptors.find(strings::lower(text));
    if (it == kDescriptors.end()) return Error(fmt::format("unrecognized descriptor: {}", text));
    text = it->second;
  }

  // Runs of spaces produce empty parts, which are dropped.
  std::vector<std::string> parts;
  for (auto& p : strings::split(text, ' ')) {
    if (!p.empty()) parts.push_back(p);
  }
  // A five-field spec gets a seconds field of 0 in front.
  if (parts.size() == 5) parts.insert(parts.begin(), "0");
  if (parts.size() != 6)
    return Error(fmt::format("expected 5 to 6 fields, found {}: {}",
                             parts.size() == 6 ? 6 : parts.size(), text));

  // Only the two day star flags are kept; the other fields write theirs to ignored.
  bool ignored = false, domStar = false, dowStar = false;
  auto sec = field(parts[0], {0, 59, nullptr}, ignored);
  if (!sec) return sec.error();
  auto min = field(parts[1], {0, 59, nullptr}, ignored);
  if (!min) return min.error();
  auto hour = field(parts[2], {0, 23, nullptr}, ignored);
  if (!hour) return hour.error();
  auto dom = field(parts[3], {1, 31, nullptr}, domStar);
  if (!dom) return dom.error();
  auto month = field(parts[4], {1, 12, &kMonths}, ignored);
  if (!month) return month.error();
  auto dow = field(parts[5], {0, 7, &kDays}, dowStar);
  if (!dow) return dow.error();
  // The narrowing casts lose no set bits, since each mask lies within its field's bounds.
  s.fields_ = {*sec,
               *min,
               static_cast<uint32_t>(*hour),
               static_cast<uint32_t>(*dom),
               static_cast<uint16_t>(*month),
               static_cast<uint8_t>(*dow),
               domStar || dowStar};
  return s;
}

bool Schedule::dayMatches(int day, int weekday) const {
  // Example: "0 0 1 * 1" restricts both days, so it fires on the 1st and on every Monday.
  bool dom = (fields_.dayOfMonth >> day) & 1;
  bool dow = (fields_.dayOfWeek >> weekday) & 1;
  // As in Vixie cron: when either is restricted alone, both must hold; when both are, either.
  return fields_.dayStar ? dom && dow : dom || dow;
}

std::optional<int64_t> Schedule::Next(int64_t afterMs) const {
  // Floors to whole seconds: 1500 gives 1 and -1500 gives -2.
  int64_t afterS = afterMs >= 0 ? afterMs / 1000 : -((-afterMs + 999) / 1000);
  // The interval is added to the floored time: @every 90s after 1500 ms gives 91,000.
  if (everyMs_ > 0) return afterS * 1000 + everyMs_;
  const cctz::time_zone& tz = zone_->tz;
  // Starting one second later makes the result strictly after afterMs.
  Seconds t{cctz::seconds(afterS + 1)};
  const Seconds limit = t + cctz::seconds(int64_t{5} * 366 * 86400);
  while (t < limit) {
    cctz::civil_second cs = cctz::convert(t, tz);
    if (!((fields_.month >> cs.month()) & 1)) {
      // A failing month jumps to the start of the next month in the zone.
      t = startOf(tz, cctz::civil_day(cctz::civil_month(cs) + 1));
      continue;
    }
    // cctz counts Monday 0 to Sunday 6; adding one modulo 7 gives Sunday 0 as the day-of-week bits
    // expect.
    int weekday = (static_cast<int>(cctz::get_weekday(cctz::civil_day(cs))) + 1) % 7;  // Sunday 0
    if (!dayMatches(cs.day(), weekday)) {
      t = startOf(tz, cctz::civil_day(cs) + 1);
      continue;
    }
    // Hours, minutes and seconds move in absolute time: an hour that happens twice is seen twice.
    if (!((fields_.hour >> cs.hour()) & 1)) {
      // Example: at 10:15:30 this adds 2,670 seconds, reaching the next hour's start.
      t += cctz::seconds(3600 - cs.minute() * 60 - cs.second());
      continue;
    }
    if (!((fields_.minute >> cs.minute()) & 1)) {
      t += cctz::seconds(60 - cs.second());
      continue;
    }
    // The first allowed second at or after the current one; none left moves to the next minute.
    int second = nextBit(fields_.second, cs.second());
    if (second < 0) {
      t += cctz::seconds(60 - cs.second());
      continue;
    }
    if (second != cs.second()) {
      t += cctz::seconds(second - cs.second());
      continue;  // the minute may not exist in full across a change
    }
    return static_cast<int64_t>(t.time_since_epoch().count()) * 1000;
  }
  return std::nullopt;
}

// --- scheduler ---------------------------------------------------------------------------------

struct Scheduler::Job {
  Schedule schedule;
  std::function<void()> task;
  // Guards active and timer; the task runs without it.
  std::mutex mu;
  // Set by Start, or by Add on a started scheduler; cleared by StopJobs and Remove, after which a
  // firing does nothing and arm sets no timer.
  bool active = false;
  Timer timer;
};

Scheduler::Scheduler(TimerService& timers, Clock& clock) : timers_(timers), clock_(clock) {}

Scheduler::~Scheduler() {
  Shutdown();
}

// Parsing before taking mu_ means a bad spec never touches the job map.
Result<Scheduler::JobId> Scheduler::Add(std::string_view spec, std::function<void()> task) {
  auto schedule = Schedule::Parse(spec);
  if (!schedule) return schedule.error();
  auto job = std::make_shared<Job>();
  job->schedule = std::move(*schedule);
  job->task = std::move(task);
  JobId id;
  bool run;
  {
    std::lock_guard lock(mu_);
    // After Shutdown nothing is added and the id counter does not move.
    if (shutdown_) return Error("scheduler is shut down");
    id = next_++;
    jobs_[id] = job;
    // Arming happens after mu_ is released, as arm takes the job's own lock.
    run = started_;
  }
  if (run) {
    {
      std::lock_guard lock(job->mu);
      job->active = true;
    }
    arm(job);
  }
  return id;
}

void Scheduler::arm(const std::shared_ptr<Job>& job) {
  int64_t now = clock_.nowMs();
  auto next = job->schedule.Next(now);
  std::lock_guard lock(job->mu);
  // A job stopped meanwhile, or a schedule with no further time, gets no timer.
  if (!job->active || !next) return;
  // The callback holds only a weak pointer, so a removed job is freed and a late firing returns at
  // once.
  std::weak_ptr<Job> weak = job;
  // Assigning from inside the job's own run cancels the finished timer without waiting.
  job->timer =
      timers_.after(std::chrono::milliseconds(std::max<int64_t>(0, *next - now)), [this, weak] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mu);
          if (!self->active) return;
        }
        // The task runs without job->mu, so Remove or StopJobs can clear active during it; the arm
        // that follows then sets no timer.
        self->task();
        arm(self);
      });
}

void Scheduler::Start() {
  std::vector<std::shared_ptr<Job>> idle;
  {
    std::lock_guard lock(mu_);
    // A second Start, or Start after Shutdown, does nothing.
    if (shutdown_ || started_) return;
    started_ = true;
    for (auto& [id, job] : jobs_) idle.push_back(job);
  }
  for (auto& job : idle) {
    {
      std::lock_guard lock(job->mu);
      job->active = true;
    }
    arm(job);
  }
}

void Scheduler::StopJobs() {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mu_);
    // Jobs stay in the map; later Adds wait for Start again.
    started_ = false;
    for (auto& [id, job] : jobs_) all.push_back(job);
  }
  for (auto& job : all) {
    Timer timer;
    {
      std::lock_guard lock(job->mu);
      job->active = false;
      // Cancelled only after the lock is released: a run in progress ends in arm, which takes
      // job->mu, so waiting for it while holding the lock would block both.
      timer = std::move(job->timer);
    }
    timer.cancel();  // waits for a run in progress
  }
}

void Scheduler::Remove(JobId id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    // Taken out of the map first, so a later Start or StopJobs no longer sees it.
    job = std::move(it->second);
    jobs_.erase(it);
  }
  Timer timer;
  {
    std::lock_guard lock(job->mu);
    job->active = false;
    timer = std::move(job->timer);
  }
  timer.cancel();
}

void Scheduler::RemoveAll() {
  std::vector<JobId> ids;
  {
    std::lock_guard lock(mu_);
    // Ids are copied so each Remove can take mu_ itself.
    for (auto& [id, job] : jobs_) ids.push_back(id);
  }
  for (auto id : ids) Remove(id);
}

void Scheduler::Shutdown() {
  // Jobs are stopped before removal so no timer re-arms meanwhile; shutdown_ is set last.
  StopJobs();
  RemoveAll();
  std::lock_guard lock(mu_);
  shutdown_ = true;
}

size_t Scheduler::jobs() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace klv::cron
