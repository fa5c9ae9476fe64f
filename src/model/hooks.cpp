/*
 * Turns parameter values into raw provider commands. Call picks the first table row whose range
 * holds the value, fills that row's request through buildRequest, and either sends it at once or
 * arms a timer. Start, Stop and Call share previous_ and pending_ under mu_. A timer moved out of
 * pending_ is released only after the lock is dropped, and releasing it cancels it.
 */
#include "model/hooks.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/expr.hpp"
#include "platform/strings.hpp"

namespace klv::hooks {

namespace {

// "%.0f" of the result: ties go to even, as printf rounds exact halves.
std::string formatResult(const Result<expr::Value>& r) {
  // A failed evaluation still puts text in the request, so the output keeps one piece per
  // placeholder.
  if (!r) return "%!f(<nil>)";
  const expr::Value& v = *r;
  if (v.isNumber()) return strings::formatFixed(v.number(), 0);
  if (v.isBool()) return std::string("%!f(bool=") + (v.boolean() ? "true" : "false") + ")";
  if (v.isText()) return "%!f(string=" + v.text() + ")";
  return "%!f([]interface {})";
}

}  // namespace

Hooks::~Hooks() {
  pending_.cancel();
}

void Hooks::Init(Owner* owner, TimerService& timers) {
  owner_ = owner;
  timers_ = &timers;
}

void Hooks::Start() {
  Timer old;
  {
    std::lock_guard lock(mu_);
    // The pending timer is moved into old, so it is cancelled when old goes out of scope, after
    // mu_ is released.
    old = std::move(pending_);
    previous_ = 0;
  }
}

void Hooks::Stop() {
  Timer old;
  {
    std::lock_guard lock(mu_);
    old = std::move(pending_);
  }
}

std::string Hooks::buildRequest(const std::string& request, int64_t z, const Logger& log) {
  static const RE2 placeholder("<#(.*?)#>");
  std::string out;
  re2::StringPiece rest(request);
  re2::StringPiece inner;
  const char* cursor = request.data();
  while (RE2::FindAndConsume(&rest, placeholder, &inner)) {
    // The match begins two bytes before the captured text, at "<#", and everything from the cursor
    // up to there is copied unchanged; for example "set <#z*2#>" with z 3 gives "set 6".
    const char* matchStart = inner.data() - 2;
    out.append(cursor, static_cast<size_t>(matchStart - cursor));
    auto value = expr::evaluate(std::string_view(inner.data(), inner.size()),
                                {{"z", expr::Value{static_cast<double>(z)}}});
    if (!value) {
      log.debug(fmt::format("hook called for {}, {}", z, true), {{"error", value.message()}});
    }
    out += formatResult(value);
    cursor = rest.data();
  }
  out.append(cursor, static_cast<size_t>(request.data() + request.size() - cursor));
  return out;
}

void Hooks::Call(int64_t v) {
  std::optional<std::string> now;
  Timer replaced;
  {
    std::lock_guard lock(mu_);
    // The distance is taken in 128 bits so a jump between extreme int64 values cannot overflow.
    // previous_ moves only on an accepted value: with delta 5 and previous 10, 13 is ignored and
    // 16 passes (distance 6). A delta of 0 accepts every value.
    __int128 moved = static_cast<__int128>(previous_) - v;
    if (moved < 0) moved = -moved;
    if (record_.delta > 0 && moved <= record_.delta) return;
    previous_ = v;
    replaced = std::move(pending_);  // cancelled when this scope ends, outside the lock
    if (!record_.table) return;
    const Item* row = nullptr;
    // The first row with min <= v < max wins: with rows [0,10) and [10,20), the value 10 takes the
    // second row.
    for (const auto& item : *record_.table) {
      if (item.min <= v && v < item.max) {
        row = &item;
        break;
      }
    }
    if (!row) return;
    Logger log = owner_ ? owner_->Log() : Logger();
    log.logf(LogLevel::debug, "hook called for {}, {}, [{{{} {} {} {}}}]", v, true, row->min,
             row->max, row->delay, row->request);
    std::string text = buildRequest(row->request, v, log);
    if (row->delay == 0) {
      now = std::move(text);
    } else {
      Owner* owner = owner_;
      // Each accepted value replaces pending_, so a later value restarts the delay; the lambda
      // keeps its own copy of the text.
      pending_ = timers_->after(std::chrono::milliseconds(row->delay),
                                [owner, text] { owner->SendCommand(text); });
    }
  }
  if (now && owner_) owner_->SendCommand(*now);
}

}  // namespace klv::hooks
