/*
 * Tests Hooks, which maps a value to the request of a matching table row and sends it to its
 * Owner. The cases cover delta filtering, debouncing of delayed rows on a manual clock,
 * cancellation by Stop, and evaluation of <#...#> placeholders in buildRequest.
 */
#include "model/hooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/support.hpp"

namespace klv::hooks {
namespace {

using namespace std::chrono_literals;

// Owner that records each sent text under a lock. taken returns the texts and clears them, so each
// check sees only what arrived since the previous one.
class Recorder : public Owner {
 public:
  void SendCommand(const std::string& text) override {
    std::lock_guard lock(mu);
    sent.push_back(text);
  }
  Logger Log() const override { return Logger(); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    auto out = sent;
    sent.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

Record table(const char* json) {
  return *Record::fromJson(*json::parse(json));
}

class HooksTest : public ::testing::Test {
 protected:
  HooksTest() : rt_(options()) {}
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.clock = &clock_;
    return o;
  }
  // Every hook made here sends to the same Recorder, so when a test makes two hooks, both hooks'
  // requests land in one taken list.
  std::unique_ptr<Hooks> make(const char* json) {
    auto h = std::make_unique<Hooks>(table(json));
    h->Init(&owner_, rt_->timers);
    h->Start();
    return h;
  }
  ManualClock clock_;
  test::TestRuntime rt_;
  Recorder owner_;
};

TEST_F(HooksTest, FirstMatchingRowSendsItsRequest) {
  auto h = make(
      R"({"delta":0,"table":[{"min":0,"max":10,"delay":0,"request":"A"},{"min":5,"max":20,"delay":0,"request":"B"}]})");
  h->Call(7);
  h->Call(10);
  h->Call(20);
  EXPECT_EQ(owner_.taken(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(HooksTest, DeltaFiltersSmallChanges) {
  auto h = make(R"({"delta":2,"table":[{"min":-100,"max":100,"delay":0,"request":"<#z#>"}]})");
  // With delta 2, 10 differs from 0 by 10 and is sent, and 12 differs from the sent 10 by only 2
  // and is dropped. 13 differs from 10 by 3 and is sent, so a change must exceed delta and is
  // measured from the last sent value.
  h->Call(10);
  h->Call(12);
  h->Call(13);
  EXPECT_EQ(owner_.taken(), (std::vector<std::string>{"10", "13"}));

  auto fresh = make(R"({"delta":5,"table":[{"min":-100,"max":100,"delay":0,"request":"<#z#>"}]})");
  fresh->Call(3);  // after Start the previous value is 0
  // 3 is within 5 of 0 and is dropped; 6 is not.
  fresh->Call(6);
  EXPECT_EQ(owner_.taken(), (std::vector<std::string>{"6"}));
}

TEST_F(HooksTest, DelayedRequestsDebounce) {
  auto h = make(R"({"delta":0,"table":[{"min":0,"max":100,"delay":5000,"request":"set <#z#>"}]})");
  // Each value, 1 s apart, restarts the 5 s delay, so the first four never go out and the request
  // carries 14.
  for (int i = 0; i < 5; ++i) {
    h->Call(10 + i);
    clock_.advance(1000ms);
  }
  // The real sleep gives the timer thread time to fire, if it were going to fire wrongly.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(owner_.taken().empty());
  clock_.advance(4000ms);  // 5 s after the last value
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(owner_.mu);
    return owner_.sent == std::vector<std::string>{"set 14"};
  }));
  h->Call(50);
  h->Call(500);  // matches no row, but still cancels the pending request
  clock_.advance(10000ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(owner_.taken(), (std::vector<std::string>{"set 14"}));
}

TEST_F(HooksTest, StopCancelsAPendingRequest) {
  auto h = make(R"({"delta":0,"table":[{"min":0,"max":100,"delay":1000,"request":"x"}]})");
  h->Call(1);
  h->Stop();
  clock_.advance(5000ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(owner_.taken().empty());
}

struct RequestCase {
  const char* request;
  int64_t z;
  const char* text;
};

class Placeholders : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Placeholders, AreEvaluatedAndRoundedToEven) {
  // Results round half to even: 10/4 = 2.5 gives 2 and 14/4 = 3.5 gives 4. Division by zero,
  // remainder by zero and overflow give +Inf, -Inf or NaN. A bool result or a parse failure prints
  // a %!f marker, and an unclosed <# stays as text.
  EXPECT_EQ(Hooks::buildRequest(GetParam().request, GetParam().z, Logger()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Placeholders,
    ::testing::Values(RequestCase{"set <#z*10#>", 21, "set 210"}, RequestCase{"<#z/4#>", 10, "2"},
                      RequestCase{"<#z/4#>", 14, "4"}, RequestCase{"<#z#>", 7, "7"},
                      RequestCase{"<#z#>,<#z+1#>", 7, "7,8"},
                      RequestCase{"no placeholder", 7, "no placeholder"},
                      RequestCase{"<#z", 7, "<#z"}, RequestCase{"<#z/0#>", 7, "+Inf"},
                      RequestCase{"<#-z/0#>", 7, "-Inf"}, RequestCase{"<#z%0#>", 7, "NaN"},
                      RequestCase{"<#z**400#>", 7, "+Inf"},
                      RequestCase{"<#z > 5#>", 7, "%!f(bool=true)"},
                      RequestCase{"<# oops( #> tail", 7, "%!f(<nil>) tail"}));

}  // namespace
}  // namespace klv::hooks
