// klvctl against a real mosquitto and running devices: every command, the exit codes, keys,
// time-outs and bad usage.
#include "ctl/ctl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "platform/version.hpp"
#include "support/broker.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One klvctl run: the exit code it returned and everything it wrote to standard output and
// standard error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class Ctl : public ::testing::Test {
 protected:
  // Builds a runtime over the temporary directory and then starts two devices on the test broker.
  // Each device must answer a ping before any test body runs.
  Ctl() : registry_(device::algorithms()) {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    rt_ = std::make_unique<test::TestRuntime>(o);
    // d1 enciphers with its key; d2 speaks plain.
    device("d1", R"(,"global_key":"k1")");
    device("d2", "");
  }
  // Each device is stopped before it is destroyed. The members are destroyed after this body, in
  // reverse order, so the broker goes last.
  ~Ctl() override {
    for (auto& d : devices_) {
      d->Stop();
      d->Destroy();
    }
  }
  // Writes an MQTT provider under location "site/" and one monitor equipment "boiler" whose
  // parameter t sits on channel 0. `extra` is spliced in just before the closing brace, so it must
  // start with a comma.
  void device(const std::string& id, const std::string& extra) {
    fs::path dir = dir_ / (id + ".globalid");
    fs::create_directories(dir);
    test::writeFile(dir / "provider.json",
                    R"({"type":"MQTT","location":"site/","url":")" + broker_.url() +
                        R"(","login":"","password":null,"project_id":"p1")" + extra + "}");
    test::writeFile(
        dir / "0001.json",
        R"({"code":"boiler","algorithm":"monitor","index":1,"parameters":[{"name":"t","channel":0,"enable":true,"list":[[0,"cold"],[100,"warm"]]}]})");
    auto d = device::Device::New(rt_->get(), id, dir.string());
    // An ASSERT in a void helper returns only from this helper, so a device that fails is never
    // added to `devices_`.
    ASSERT_TRUE(d->Init());
    ASSERT_TRUE(test::eventually([&] { return d->Channel() && d->Channel()->IsConnected(); }));
    devices_.push_back(d);
    // Subscribed a moment after connecting: wait until it answers.
    ASSERT_TRUE(test::eventually(
        [&] {
          // d1 needs key k1. For d2 an empty key is passed, and `run` drops that `--key ""` pair.
          return run({"--key", id == "d1" ? "k1" : "", "--timeout", "0.3", "ping", id}).code == 0;
        },
        10s));
  }
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              const std::string& input = "") {
    // The pair is removed only when it leads the arguments. This lets callers choose a key per
    // device in one expression.
    if (args.size() >= 2 && args[0] == "--key" && args[1].empty())
      args.erase(args.begin(), args.begin() + 2);
    // Broker port and location are put before the test's own arguments, so tests give only options
    // and a command.
    std::vector<std::string> all = {"-p", std::to_string(broker_.port()), "--location", "site/"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(input);
    std::ostringstream out, err;
    Outcome o;
    // `input` is the standard input, so a "-" parameter argument reads from it.
    o.code = ctl::run(ctl::Io{all, std::move(env), in, out, err, nullptr});
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  // Held by pointer because it can only be built once `dir_` and `registry_` exist, inside the
  // constructor.
  std::unique_ptr<test::TestRuntime> rt_;
  // Kept in start order, so index 0 is d1 and index 1 is d2.
  std::vector<device::DevicePtr> devices_;
};

TEST_F(Ctl, CallsPrintResultsAndErrors) {
  auto ping = run({"ping", "d2"});
  EXPECT_EQ(ping.code, 0) << ping.err;
  EXPECT_NE(ping.out.find("\"pong\""), std::string::npos) << ping.out;
  // Output is indented by default. The `--compact` run below must contain no newline followed by
  // indentation.
  EXPECT_NE(ping.out.find("\n  "), std::string::npos);  // indented

  auto list = run({"--compact", "call", "d2", "klv.get.parameterlist", R"({"code":"boiler"})"});
  ASSERT_EQ(list.code, 0) << list.err;
  auto doc = json::parse(list.out);
  ASSERT_TRUE(doc) << list.out;
  EXPECT_EQ((*doc)["parameters"][0]["name"], "t");
  EXPECT_EQ(list.out.find("\n  "), std::string::npos);

  // Parameters from a file and from standard input change the running device.
  test::writeFile(dir_ / "p.json",
                  R"({"code":"boiler","name":"t","channel":0,"description":"from a file"})");
  // An "@" prefix makes klvctl read the parameters from that file.
  EXPECT_EQ(run({"call", "d2", "klv.set.pardescription", "@" + (dir_ / "p.json").string()}).code,
            0);
  EXPECT_EQ(devices_[1]->EquipmentById(1)->Parameters()[0]->Description(), "from a file");
  EXPECT_EQ(run({"call", "d2", "klv.set.pardescription", "-"}, {},
                R"({"code":"boiler","name":"t","channel":0,"description":"from stdin"})")
                .code,
            0);
  EXPECT_EQ(devices_[1]->EquipmentById(1)->Parameters()[0]->Description(), "from stdin");

  auto unknown = run({"call", "d2", "klv.nope"});
  // An error answered by the device gives exit code 1 and prints "error CODE: message" on standard
  // error.
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error 400: unknown method klv.nope\n");
  auto refused =
      run({"call", "d2", "klv.get.partarget", R"({"code":"boiler","name":"t","channel":0})"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error 4000: target not supported\n");
}

TEST_F(Ctl, KeysFromTheCommandLineTheEnvironmentOrAFile) {
  EXPECT_EQ(run({"--key", "k1", "ping", "d1"}).code, 0);
  EXPECT_EQ(run({"ping", "d1"}, {{"KLVCTL_KEY", "k1"}}).code, 0);
  test::writeFile(dir_ / "key", "k1\n");
  auto fromFile = run({"--key-file", (dir_ / "key").string(), "--compact", "ping", "d1"});
  EXPECT_EQ(fromFile.code, 0) << fromFile.err;
  EXPECT_NE(fromFile.out.find("pong"), std::string::npos);

  auto wrong = run({"--key", "nope", "ping", "d1"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("cannot decipher the reply: wrong key?"), std::string::npos)
      << wrong.err;
  // Without a key the enciphered result cannot be read.
  auto none = run({"ping", "d1"});
  // With no key, d1's enciphered reply cannot be read, so the run fails and asks for the key.
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("give the device's key"), std::string::npos) << none.err;
}

TEST_F(Ctl, TimeOutsAndBrokersThatCannotBeUsed) {
  auto silent = run({"--timeout", "0.5", "ping", "nobody"});
  // No reply within `--timeout` gives exit code 3, unlike the code 1 used for refusals and
  // connection failures.
  EXPECT_EQ(silent.code, 3);
  EXPECT_EQ(silent.err, "no reply from nobody within 0.5 s\n");

  // A free port has no listener, so the connection is refused straight away.
  auto down = run({"--url", "tcp://127.0.0.1:" + std::to_string(test::freePort()), "ping", "d2"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err.rfind("cannot connect to tcp://127.0.0.1:", 0), 0u) << down.err;

  // A broker that takes the connection and never answers: the time-out, not a hang.
  int port = test::freePort();
  test::SilentListener hanging(port);
  auto frozen =
      run({"--url", "tcp://127.0.0.1:" + std::to_string(port), "--timeout", "0.5", "ping", "d2"});
  EXPECT_EQ(frozen.code, 3);
  EXPECT_NE(frozen.err.find("no answer from the broker"), std::string::npos) << frozen.err;

  // A broker that requires a login. A wrong password is reported as a connection failure.
  test::Broker locked(test::Broker::Options{false, "admin", "secret"});
  auto refused = run({"--url", locked.url(), "-u", "admin", "-P", "wrong", "ping", "d2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("cannot connect to", 0), 0u) << refused.err;
}

TEST_F(Ctl, BadUsageIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no command"},
      {{"launch"}, "unknown command launch"},
      {{"call", "d2"}, "call needs GLOBALID METHOD [PARAMS]"},
      {{"call", "d2", "klv.service.ping", "{nope"}, "the parameters are not JSON"},
      {{"call", "d2", "klv.service.ping", "[1]"}, "the parameters must be a JSON object"},
      {{"call", "d2", "klv service ping"}, "bad method name"},
      {{"call", "d2", "klv.#"}, "bad method name"},
      {{"call", "d+", "klv.service.ping"}, "bad global id"},
      {{"--bogus", "ping", "d2"}, "unknown option --bogus"},
      {{"--timeout", "soon", "ping", "d2"}, "--timeout needs a number of seconds"},
      {{"ping"}, "ping needs GLOBALID"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    // Every bad usage exits with 2, before anything is published.
    EXPECT_EQ(o.code, 2) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  auto help = run({"call", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  // The version alone, before or after a command, and nothing is sent.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"call", "d2", "klv.x", "--version"}}) {
    auto v = run(args);
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "klvctl " + std::string(version::Text()) + "\n");
    EXPECT_EQ(v.err, "");
  }
}

TEST_F(Ctl, MethodsAndWatch) {
  auto methods = run({"methods"});
  EXPECT_EQ(methods.code, 0);
  EXPECT_NE(methods.out.find("klv.service.ping\n"), std::string::npos);
  EXPECT_NE(methods.out.find("klv.set.partarget.automation\n"), std::string::npos);

  auto p = devices_[1]->EquipmentById(1)->Parameters()[0];
  // Sets goals 150 through 159, one every 100 ms. That is about one second, inside the 1.5 s the
  // watch runs.
  std::thread values([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      p->GoalAction(150 + i);
    }
  });
  auto watched = run({"--timeout", "1.5", "watch", "d2", "boiler"});
  values.join();
  EXPECT_EQ(watched.code, 0) << watched.err;
  // Each watched line holds the equipment, parameter/channel, value, the label from the
  // parameter's list and a final field, here "-".
  EXPECT_NE(watched.out.find(" boiler t/0 150 warm -\n"), std::string::npos) << watched.out;
  // Character 4 is the dash after a four-digit year, which shows each line starts with a
  // timestamp.
  EXPECT_EQ(watched.out.size() > 0 ? watched.out[4] : ' ', '-');  // an ISO date first
}

}  // namespace
}  // namespace klv
