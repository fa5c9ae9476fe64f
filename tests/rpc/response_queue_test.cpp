/*
 * Tests respQuery::Queue. It holds handlers keyed by device and request id and matches them to the
 * replies put on it. When a handler was given a key, the queue deciphers the result with it. Each
 * handler is called once, either with the result or with failure on expiry. Replies are handled on
 * the executor, so the tests poll with eventually, and the manual clock drives both deadlines and
 * the periodic sweep.
 */
#include "rpc/response_queue.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "rpc/cipher.hpp"
#include "support/support.hpp"

namespace klv::respQuery {
namespace {

using namespace std::chrono_literals;

class ResponseQueueTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so capture() can already use logs_ here, and timers_
  // and queue_ find clock_ and executor_ constructed.
  ResponseQueueTest()
      : timers_(clock_, executor_), queue_(executor_, timers_, clock_, Logger(capture())) {}
  // This log core has no sinks and runs at trace level, feeding only the capture sink, so every
  // record can be inspected.
  std::shared_ptr<LogCore> capture() {
    auto core = std::make_shared<LogCore>();
    core->setSinks({});
    core->setLevel(LogLevel::trace);
    core->addObserver(logs_);
    return core;
  }
  void reply(const std::string& device, const std::string& payload) {
    queue_.Put(Entry{device, payload, "/" + device + "/resp"});
  }
  struct Calls {
    std::mutex mu;
    std::vector<std::string> seen;
    Handler handler(const std::string& tag) {
      // The handler records its tag together with either the dumped Result or "expired", and it
      // reads r only when ok is true; the mutex guards seen against calls from the executor.
      return [this, tag](bool ok, const response::Model* r) {
        std::lock_guard lock(mu);
        seen.push_back(tag + (ok ? " ok " + json::dump(r->Result) : " expired"));
      };
    }
    std::vector<std::string> taken() {
      std::lock_guard lock(mu);
      return seen;
    }
  };

  std::shared_ptr<CaptureSink> logs_ = std::make_shared<CaptureSink>();
  ManualClock clock_;
  Executor executor_;
  TimerService timers_;
  Queue queue_;
  Calls calls_;
};

TEST_F(ResponseQueueTest, MatchesRepliesByDeviceAndId) {
  queue_.Add("d1", 1, std::nullopt, calls_.handler("first"));
  queue_.Add("d1", 1, std::nullopt, calls_.handler("second"));  // replaces the first
  queue_.Add("d2", 2, std::string("k"), calls_.handler("enciphered"));
  reply("d1", R"({"id":5,"result":{"x":1}})");  // nobody waits for 5
  reply("d1", R"({"id":1,"result":{"x":1}})");
  // The result is a base64 string enciphered under k, and the handler sees the deciphered object.
  reply("d2", R"({"id":2,"result":")" + rpc::KeyEncrypt("k", R"({"y":2})") + "\"}");
  ASSERT_TRUE(test::eventually([&] { return calls_.taken().size() == 2; }));
  EXPECT_EQ(calls_.taken(),
            (std::vector<std::string>{"second ok {\"x\":1}", "enciphered ok {\"y\":2}"}));
  reply("d1", R"({"id":1,"result":{"x":1}})");  // delivered once only
  // Waiting a while and then finding no new call is how the test shows that nothing was delivered.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls_.taken().size(), 2u);
}

TEST_F(ResponseQueueTest, BadRepliesAreDroppedAndHandlersExpire) {
  queue_.Add("d1", 1, std::string("right"), calls_.handler("wrong key"));
  queue_.Add("d1", 2, std::nullopt, calls_.handler("number"));
  queue_.Add("d1", 3, std::nullopt, calls_.handler("error only"));
  reply("d1", "not json");
  reply("d1", R"({"id":1,"result":")" + rpc::KeyEncrypt("other", R"({"y":2})") + "\"}");
  reply("d1", R"({"id":2,"result":5})");
  // A reply that carries only an error still counts as delivered, with Result left null.
  reply("d1", R"({"id":3,"error":{"code":4000,"message":"no"}})");
  ASSERT_TRUE(test::eventually([&] { return calls_.taken().size() == 1; }));
  EXPECT_EQ(calls_.taken()[0], "error only ok null");
  EXPECT_TRUE(logs_->contains(LogLevel::error, "error unmarshalling data"));
  EXPECT_TRUE(logs_->contains(LogLevel::error, "error unmarshalling data2"));
  EXPECT_TRUE(logs_->contains(LogLevel::error, "error unmarshalling data3"));

  // After 61 s the remaining handlers are past their deadline, yet they are not called until the
  // sweep runs.
  clock_.advance(61s);
  reply("d1", R"({"id":1,"result":{"late":true}})");  // past its deadline: ignored
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls_.taken().size(), 1u);
  clock_.advance(240s);  // the sweep runs every 300 s
  // The two handlers whose replies were dropped now get "expired", and because their order is not
  // fixed the list is sorted.
  ASSERT_TRUE(test::eventually([&] { return calls_.taken().size() == 3; }));
  auto seen = calls_.taken();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"error only ok null", "number expired",
                                            "wrong key expired"}));
}

// A peer's reply with one cipher byte flipped: the log line (which log downloads can carry off
// the machine) says only that it did not read, never what was deciphered.
TEST_F(ResponseQueueTest, AFlippedReplyLeavesNoDecipheredTextInTheLog) {
  const std::string secret = "Tr0ub4dor&3-correct-horse";
  const std::string plain = R"({"token":")" + secret + R"("})";
  auto raw = *crypto::base64Decode(rpc::KeyEncrypt("k", plain));
  raw[16 + plain.size() - 2] ^= 0x21;  // the closing quote becomes a control character
  queue_.Add("d1", 7, std::string("k"), calls_.handler("flipped"));
  reply("d1", R"({"id":7,"result":")" + crypto::base64Encode(raw) + "\"}");
  // The test waits for the failure line, so the records searched below include it.
  ASSERT_TRUE(logs_->waitFor("error unmarshalling data2"));
  // The search covers both the message text and every structured field of each record.
  for (const auto& r : logs_->records()) {
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      EXPECT_EQ(r.message.find(secret.substr(i, 4)), std::string::npos) << r.message;
      for (const auto& f : r.fields)
        EXPECT_EQ(f.value.find(secret.substr(i, 4)), std::string::npos) << f.value;
    }
  }
  // A reply that fails to read leaves its handler uncalled.
  EXPECT_TRUE(calls_.taken().empty());
}

}  // namespace
}  // namespace klv::respQuery
