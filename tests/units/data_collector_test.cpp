// The data collector: its report and signature, the schedule on an injected clock, and the POST
// to an HTTPS collection server inside the test with every answer the server may give.
#include "units/data_collector/data_collector.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "platform/http_server.hpp"
#include "support/broker.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Pins the signature for two fixed key and body pairs, so any change to the HMAC or its encoding
// shows here; the other tests check headers against this function rather than against literals.
TEST(DataCollectorSignature, IsUnpaddedBase64OfTheBodysHmac) {
  EXPECT_EQ(dataCollector::signature("", ""), "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0");
  EXPECT_EQ(dataCollector::signature("k", R"({"a":1})"),
            "w6kv+eJ0zczieljBWnjsbcu9vQA4qH56EbrvICj9i/8");
}

// Local time as the schedule reads it.
int64_t localMs(int year, int month, int day, int hour, int minute) {
  // Zero-initialised so every field not set below, such as seconds, is zero.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies on that date, so the result matches the
  // wall-clock reading the schedule makes.
  t.tm_isdst = -1;
  // mktime reads the fields as local time and gives whole seconds; times 1000 gives the
  // milliseconds the ManualClock takes.
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

class DataCollector : public ::testing::Test {
 protected:
  DataCollector() : server_(certificates_.certFile(), certificates_.keyFile()) {
    // The handler runs on the server's thread, so each request is copied into requests_ under mu_,
    // which is also what received() locks.
    server_.route("/api/v1/collect", [this](const HttpServerRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      HttpServerResponse answer{status_, answer_};
      // Announcing 100 bytes beyond the real body makes the client's read end early when the
      // connection closes, giving the truncated-response cases.
      if (cut_) answer.announcedLength = answer_.size() + 100;
      return answer;
    });
    // Port 0 lets the system pick a free port; url() builds on the one actually bound.
    port_ = *server_.listen("127.0.0.1", 0);
  }
  ~DataCollector() override {
    if (collector_) {
      // Stop comes before Destroy so the schedule cannot fire while the equipment is being torn
      // down.
      collector_->Stop();
      collector_->Destroy();
    }
  }
  // The runtime trusts the test's authority only when asked to, as SSL_CERT_FILE would make it.
  void start(const std::string& collectUrl, bool trusted = true,
             const std::string& crontab = "0 6 1 * *", bool enabled = true) {
    // The variable is set only around the runtime's construction and removed right after, so a
    // later start with trusted false gets a runtime without the test authority.
    if (trusted) setenv("SSL_CERT_FILE", certificates_.caFile().c_str(), 1);
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.CollectUrl = collectUrl;
    o.clock = &clock_;
    o.registry = &registry_;
    rt_ = std::make_unique<test::TestRuntime>(o);
    unsetenv("SSL_CERT_FILE");
    owner_ = std::make_unique<test::FakeOwner>(rt_->get(), (dir_ / "dev.globalid").string());
    std::string en = enabled ? "true" : "false";
    // Parameter 0 is enabled only when `enabled` is true, and parameter 1 is always disabled, so
    // the report carries at most one parameter.
    auto doc = json::parse(
        R"({"code":"meter","algorithm":"data_collector","index":4,"description":"flat 12",)"
        R"("parameters":[{"name":"heat","channel":0,"enable":)" +
        en +
        R"(,"essence":"$B_NUMBER","measure":"$M_number","description":"heat meter"},)"
        R"({"name":"off","channel":1,"enable":false}],"variables":{)"
        R"("crontab":{"name":"crontab","type":"string","value":")" +
        crontab +
        R"("},"email_message_receiver":{"name":"email_message_receiver","type":"string","value":"bills@example.org"},)"
        R"("senders_identification_data":{"name":"senders_identification_data","type":"string","value":"account 7"},)"
        R"("encryption_key":{"name":"encryption_key","type":"string","value":"sign-me"},)"
        R"("sending_method":{"name":"sending_method","type":"number","value":2}}})");
    collector_ = std::make_shared<equipment::Equipment>();
    ASSERT_TRUE(collector_->Decode(*doc, rt_->get().log));
    collector_->Init(*owner_);
    owner_->add(collector_);
    // Gives parameter 0 the value 1234 at the current clock time; the first test finds it in
    // params[0].value.vL.
    collector_->Parameters()[0]->Save(1234, clock_.nowMs(), nullptr);
    // Start comes after add, so the equipment is registered with its owner before its job is
    // scheduled.
    collector_->Start();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Calls send directly, bypassing the schedule; the tests read logs and received() as soon as it
  // returns.
  void sendNow() { dynamic_cast<dataCollector::DataCollector*>(collector_->Action())->send(); }
  size_t received() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  bool logged(LogLevel level, const std::string& message) {
    for (const auto& r : rt_->logs().records())
      if (r.level == level && r.message == message) return true;
    return false;
  }

  ManualClock clock_;
  test::Certificates certificates_;
  HttpServer server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<HttpServerRequest> requests_;
  int status_ = 200;
  std::string answer_;
  bool cut_ = false;  // the answer announces more than it sends and the connection closes
  test::TempDir dir_;
  // Maps the "data_collector" algorithm in the equipment document to dataCollector::create, which
  // is what makes Action() a DataCollector.
  manager::Registry registry_{{{"data_collector", "collector", false, dataCollector::create}}};
  std::unique_ptr<test::TestRuntime> rt_;
  std::unique_ptr<test::FakeOwner> owner_;
  std::shared_ptr<equipment::Equipment> collector_;
};

TEST_F(DataCollector, PostsASignedReportOnItsSchedule) {
  // One minute before the default schedule "0 6 1 * *" fires, which is minute 0, hour 6, day 1.
  clock_.setMs(localMs(2027, 1, 1, 5, 59));
  start(url());
  // The variables a new equipment gets.
  equipment::Equipment fresh;
  // A document with no variables shows the defaults the collector fills in on Init.
  ASSERT_TRUE(fresh.Decode(*json::parse(R"({"code":"c","algorithm":"data_collector","index":9})"),
                           rt_->get().log));
  fresh.Init(*owner_);
  EXPECT_TRUE(fresh.Variable("encryption_key")->secure);
  EXPECT_TRUE(fresh.Variable("crontab")->required);
  EXPECT_EQ(fresh.Variable("crontab")->text(), "0 6 1 * *");
  fresh.Destroy();
  clock_.advance(30s);
  std::this_thread::sleep_for(50ms);
  // At 05:59:30 the job must not have fired; the short sleep gives a wrongly scheduled send time
  // to arrive.
  EXPECT_EQ(received(), 0u);
  // 05:59:30 plus 31 s is 06:00:01, just past the firing time.
  clock_.advance(31s);  // 06:00 on the first of the month
  ASSERT_TRUE(test::eventually([&] { return received() == 1; }));
  HttpServerRequest r;
  {
    std::lock_guard lock(mu_);
    r = requests_[0];
  }
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer p");
  EXPECT_EQ(r.header("Signature"), dataCollector::signature("sign-me", r.body));
  // Unpadded base64 of a 32-byte digest is 43 characters, since 32 × 4 / 3 rounds up to 43.
  EXPECT_EQ(r.header("Signature").size(), 43u);
  auto doc = json::parse(r.body);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The order is checked as well as the set, so the report's keys must be written in exactly this
  // sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "global_id", "index", "project_id",
                                            "description", "exp", "method", "params"}));
  EXPECT_EQ((*doc)["id"], "account 7");
  EXPECT_EQ((*doc)["email"], "bills@example.org");
  EXPECT_EQ((*doc)["global_id"], "dev");
  EXPECT_EQ((*doc)["index"], 4);
  EXPECT_EQ((*doc)["description"], "flat 12");
  // exp is one minute after the clock's time of sending; the clock has not moved since the send.
  EXPECT_EQ((*doc)["exp"], clock_.nowMs() + 60'000);
  EXPECT_EQ((*doc)["method"], 2);
  ASSERT_EQ((*doc)["params"].size(), 1u);  // the disabled parameter is left out
  EXPECT_EQ((*doc)["params"][0]["description"], "heat meter");
  EXPECT_EQ((*doc)["params"][0]["essence"], "$B_NUMBER");
  EXPECT_EQ((*doc)["params"][0]["value"]["vL"], 1234);
  EXPECT_EQ((*doc)["params"][0]["value"]["cP"], "heat");

  // Stop and start again: still one job, one report per firing.
  collector_->Stop();
  collector_->Start();
  // January has 31 days, so 31 × 24 h after 06:00:01 on 1 January is 06:00:01 on 1 February.
  clock_.advance(std::chrono::hours(24 * 31));  // 06:00:01 on the first of February
  ASSERT_TRUE(test::eventually([&] { return received() == 2; }));
  // The pause gives a second job, had Stop and Start left one behind, time to post a third report.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received(), 2u);
}

TEST_F(DataCollector, EveryAnswerOfTheServer) {
  start(url());
  struct Case {
    int status;
    bool cut;
    std::vector<std::pair<LogLevel, const char*>> logged;
  } cases[] = {
      {200, false, {}},
      {401, false, {{LogLevel::warn, "Unauthorized to collect server"}}},
      {500, false, {{LogLevel::error, "Error posting request"}}},
      // A body cut off mid-transfer is reported, and the status is still examined.
      {200, true, {{LogLevel::error, "Error reading response"}}},
      {401,
       true,
       {{LogLevel::error, "Error reading response"},
        {LogLevel::warn, "Unauthorized to collect server"}}},
      {500,
       true,
       {{LogLevel::error, "Error reading response"}, {LogLevel::error, "Error posting request"}}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the case, for example "401 cut".
    SCOPED_TRACE(std::to_string(c.status) + (c.cut ? " cut" : ""));
    rt_->logs().clear();
    status_ = c.status;
    cut_ = c.cut;
    answer_ = "oops";
    sendNow();
    std::vector<std::string> seen;
    // Keeps the warnings and anything more severe, in the order logged, so `seen` must equal
    // `expected` in order: the read error before the status message.
    for (const auto& r : rt_->logs().records())
      if (r.level <= LogLevel::warn) seen.push_back(r.message);
    std::vector<std::string> expected;
    for (const auto& [level, message] : c.logged) {
      EXPECT_TRUE(logged(level, message)) << message;
      expected.push_back(message);
    }
    EXPECT_EQ(seen, expected);
    // Only the 500 cases log this message; for them the status line and the four-byte body "oops"
    // must be attached even when the transfer was cut.
    for (const auto& r : rt_->logs().find("Error posting request")) {
      // The status line and the body, also when the body broke off.
      const std::string* status = r.field("status");
      const std::string* body = r.field("body");
      ASSERT_TRUE(status && body);
      EXPECT_EQ(*status, "500 Internal Server Error");
      EXPECT_EQ(*body, "oops");
    }
  }
  // Every case, cut or not, reaches the server exactly once.
  EXPECT_EQ(received(), std::size(cases));
}

TEST_F(DataCollector, WhatSendsNothing) {
  struct Case {
    const char* name;
    std::string url;
    bool trusted;
    bool enabled;
    LogLevel level;
    const char* message;
  } cases[] = {
      {"untrusted certificate", url(), false, true, LogLevel::error, "Error posting request"},
      {"server down", "https://127.0.0.1:" + std::to_string(test::freePort()), true, true,
       LogLevel::error, "Error posting request"},
      {"plain http", "http://127.0.0.1:" + std::to_string(port_), true, true, LogLevel::error,
       "Error creating request"},
      {"no server set", "", true, true, LogLevel::warn,
       "report not sent: no collection server (CollectUrl) is set"},
      {"nothing enabled", url(), true, false, LogLevel::error, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's collector so that its job cannot fire during the next case.
    if (collector_) collector_->Stop();
    start(c.url, c.trusted, "0 6 1 * *", c.enabled);
    sendNow();
    if (c.message) {
      EXPECT_TRUE(logged(c.level, c.message));
    }
    EXPECT_EQ(received(), 0u);
  }
  // A schedule with seconds is not this collector's.
  collector_->Stop();
  // Six fields put a seconds field first; starting the job fails with that schedule.
  start(url(), true, "0 0 6 1 * *");
  EXPECT_TRUE(logged(LogLevel::error, "Error starting job"));
}

}  // namespace
}  // namespace klv
