// The service unit: heartbeat and uptime on a manual clock, and self-update from an HTTPS update
// server inside the test, replacing a copy of an executable in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/http_server.hpp"
#include "support/broker.hpp"
#include "units/unit/unit.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Both releases are shell scripts that differ in content and in length, so a digest tells them
// apart. make gives kOld's digest to the runtime as the hash of the running release.
const std::string kOld = "#!/bin/sh\necho old release\n";
const std::string kNew = "#!/bin/sh\necho new release, somewhat longer\n";

// Base64 of the SHA-256 of the bytes. The descriptions' "sha256" field and the runtime's hash
// option both use this form, so a description built with digest(kOld) names the running release.
std::string digest(const std::string& bytes) {
  return crypto::base64Encode(crypto::sha256(bytes));
}

// The constructor starts an HTTPS server on a free loopback port with a description route and a
// download route. It writes kOld into a temporary bin directory and points the description at
// kNew. Each test then calls make to build the runtime and start the unit. serve changes the
// server's answers under mu_, which the route handlers also take.
class ServiceUnit : public ::testing::Test {
 protected:
  ServiceUnit() : server_(certificates_.certFile(), certificates_.keyFile()) {
    std::string release =
        "/klvmanager/" + serviceUnit::systemName() + "/" + serviceUnit::processorName();
    // Each call is counted under mu_ so requests() shows how many checks reached the server. With
    // cutDescription_ set, the announced length is 100 bytes more than the body, so the client
    // sees a body that ends early.
    server_.route(release + "/hash.json", [this](const HttpServerRequest&) {
      std::lock_guard lock(mu_);
      ++descriptions_;
      HttpServerResponse answer{descriptionStatus_, description_};
      if (cutDescription_) answer.announcedLength = description_.size() + 100;
      return answer;
    });
    // The predicate wait lets the first download return at once when downloadsTogether_ is 1. With
    // 2, the first holds until the second arrives or five seconds pass. notify_all before waiting
    // wakes earlier holders to recount. Lowering downloadsTogether_ and notifying releases them
    // all.
    server_.route(release + "/klvmanager-next", [this](const HttpServerRequest&) {
      std::unique_lock lock(mu_);
      ++downloads_;
      // Held until `downloadsTogether_` downloads are here: their installs then meet.
      arrived_.notify_all();
      arrived_.wait_for(lock, 5s, [this] { return downloads_ >= downloadsTogether_; });
      return HttpServerResponse{downloadStatus_, download_};
    });
    // Port 0 takes any free port. The result is dereferenced, so the fixture relies on listen
    // succeeding.
    port_ = *server_.listen("127.0.0.1", 0);
    executable_ = (dir_ / "bin" / "klvmanager").string();
    std::filesystem::create_directories(dir_ / "bin");
    EXPECT_TRUE(files::write(executable_, kOld, 0755));
    ::chmod(executable_.c_str(), 0751);
    // By default an update is available: the description carries kNew's digest and the download
    // route's path.
    serve(R"({"sha256":")" + digest(kNew) + R"(","path":"klvmanager-next"})", kNew);
  }
  // The destructor body runs before any member is destroyed, so the unit stops while the server
  // and runtime still exist.
  ~ServiceUnit() override {
    if (unit_) {
      unit_->Stop();
      unit_->Destroy();
    }
  }
  void serve(std::string description, std::string download, int descriptionStatus = 200,
             int downloadStatus = 200, bool cutDescription = false) {
    std::lock_guard lock(mu_);
    description_ = std::move(description);
    download_ = std::move(download);
    descriptionStatus_ = descriptionStatus;
    downloadStatus_ = downloadStatus;
    cutDescription_ = cutDescription;
  }
  // SSL_CERT_FILE points at the test CA only while the runtime is constructed and is unset
  // afterwards. A later make with trusted false therefore does not inherit it, and the server's
  // certificate goes unverified.
  void make(const std::string& updateUrl, bool trusted = true, std::string remote = "") {
    if (trusted) setenv("SSL_CERT_FILE", certificates_.caFile().c_str(), 1);
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.UpdateUrl = updateUrl;
    o.config.Remote = std::move(remote);
    o.clock = &clock_;
    o.registry = &registry_;
    // A description carrying this digest counts as the running release, as
    // WhatChecksAndFindsNothingToDo expects: no download follows.
    o.hash = digest(kOld);
    o.executable = executable_;
    rt_ = std::make_unique<test::TestRuntime>(o);
    unsetenv("SSL_CERT_FILE");
    owner_ = std::make_unique<test::FakeOwner>(rt_->get(), (dir_ / "dev.globalid").string());
    unit_ = std::make_shared<equipment::Equipment>();
    ASSERT_TRUE(unit_->Decode(
        *json::parse(R"({"code":"service","algorithm":"unit","index":1,"parameters":[]})"),
        rt_->get().log));
    // Init's result is kept. A fresh unit returns true, while a unit rebuilt from its own ToJson
    // returns false.
    mustSave_ = unit_->Init(*owner_);
    owner_->add(unit_);
    unit_->Start();
  }
  // Another service unit of the same device, in the same process.
  std::shared_ptr<equipment::Equipment> secondUnit() {
    // This unit has a different code and index but shares the owner and runtime. Its checks
    // therefore replace the same executable as unit_.
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(
        *json::parse(R"({"code":"service2","algorithm":"unit","index":2,"parameters":[]})"),
        rt_->get().log));
    e->Init(*owner_);
    owner_->add(e);
    e->Start();
    return e;
  }
  // The files beside the executable.
  std::vector<std::string> binFiles() {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir_ / "bin"))
      names.push_back(f.path().filename().string());
    // The names are sorted so comparisons with expected lists do not depend on directory iteration
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Returns nullptr for an unknown name. value() dereferences it, so value() is only for
  // parameters that exist.
  parameter::ParameterPtr param(const std::string& name) {
    for (const auto& p : unit_->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }
  std::optional<int64_t> value(const std::string& name) { return param(name)->Value().value; }
  // Counts only the HTTPS server's two routes. The plain server in the last tests keeps its own
  // count.
  int requests() {
    std::lock_guard lock(mu_);
    return descriptions_ + downloads_;
  }
  int downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  void askForUpdate() { param("update_app")->GoalAction(1); }
  static std::string contents(const std::string& path) {
    auto text = files::read(path);
    // A missing file gives a marker string instead of throwing, so equality checks fail with a
    // readable value.
    return text ? *text : "(unreadable)";
  }
  std::string onDisk() { return contents(executable_); }

  ManualClock clock_;
  test::TempDir dir_;
  test::Certificates certificates_;
  HttpServer server_;
  int port_ = 0;
  std::string executable_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string description_, download_;
  int descriptionStatus_ = 200, downloadStatus_ = 200;
  bool cutDescription_ = false;
  int descriptions_ = 0, downloads_ = 0;
  int downloadsTogether_ = 1;
  // Maps the algorithm "unit", named in make's JSON, to serviceUnit::create.
  manager::Registry registry_{{{"unit", "unit equipment", false, serviceUnit::create}}};
  std::unique_ptr<test::TestRuntime> rt_;
  std::unique_ptr<test::FakeOwner> owner_;
  std::shared_ptr<equipment::Equipment> unit_;
  bool mustSave_ = false;
};

TEST_F(ServiceUnit, KeepsItsParametersHeartbeatAndUptime) {
  make("");
  EXPECT_TRUE(mustSave_);
  EXPECT_EQ(unit_->Code(), "dev");  // the device's global id
  EXPECT_FALSE(unit_->Hide());
  auto update = param("update_app");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Description(), "Обновить устройство");
  EXPECT_EQ(update->Measure(), "$M_list");
  ASSERT_TRUE(update->Target());
  EXPECT_EQ(update->Target()->target.Value(), 0);
  EXPECT_EQ(update->List()[1][1], "Проверка и обновление");
  EXPECT_EQ(param("uptime")->Description(), "uptime устройства");
  EXPECT_EQ(param("sendingPeriod")->Essence(), "$B_TIME");

  // uptime grows by 1000000 per second of clock_. After i advances of 1s it reads i * 1000000.
  EXPECT_EQ(value("sendingPeriod"), 5000000);
  for (int i = 1; i <= 3; ++i) {
    clock_.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return value("uptime") == i * 1000000; })) << i;
  }
  // The count goes on across a stop and a start.
  unit_->Stop();
  // Stop and Start with no advance between them. The next second takes uptime from 3000000 to
  // 4000000, so the count is not reset.
  unit_->Start();
  clock_.advance(1s);
  EXPECT_TRUE(test::eventually([&] { return value("uptime") == 4000000; }));
  // A second making of the unit from its saved file changes nothing.
  equipment::Equipment again;
  // Rebuilt from the unit's own JSON, Init reports nothing to save.
  ASSERT_TRUE(again.Decode(unit_->ToJson(), rt_->get().log));
  EXPECT_FALSE(again.Init(*owner_));
  again.Destroy();
}

TEST_F(ServiceUnit, ReplacesTheExecutableAndEndsWithCode11) {
  make(url());
  // A file of that name that this update did not make is not its to remove.
  test::writeFile(executable_ + ".new", "another writer's file");
  askForUpdate();
  ASSERT_TRUE(test::eventually([&] { return value("update_app") == 0; }));
  EXPECT_EQ(onDisk(), kNew);
  EXPECT_EQ(contents(executable_ + ".old"), kOld);
  struct stat st {};
  ASSERT_EQ(::stat(executable_.c_str(), &st), 0);
  // 0751 is the mode set in the constructor, so the replaced executable took the old file's mode.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(contents(executable_ + ".new"), "another writer's file");
  EXPECT_EQ(binFiles(),
            (std::vector<std::string>{"klvmanager", "klvmanager.new", "klvmanager.old"}));
  // exitCode stays -1 until the process ends. The end comes only after clock_ moves five seconds
  // past the install.
  EXPECT_EQ(rt_->exitCode(), -1);
  clock_.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return rt_->exitCode() == 11; }));
  EXPECT_TRUE(rt_->logs().contains(LogLevel::info, "Updating app"));
}

TEST_F(ServiceUnit, AFailedUpdateLeavesTheExecutable) {
  struct Case {
    const char* name;
    std::string description;
    std::string download;
    int descriptionStatus = 200;
    int downloadStatus = 200;
    LogLevel level;
    const char* message;
    const char* error = "";
    bool cut = false;
  };
  // A valid description of kNew. Cases that fail after the description reuse it.
  std::string next = R"({"sha256":")" + digest(kNew) + R"(","path":"klvmanager-next"})";
  Case cases[] = {
      {"not found", "", "", 404, 200, LogLevel::warn, "Unexpected status code: 404"},
      {"not JSON", "<html>", "", 200, 200, LogLevel::error, "Error unmarshalling JSON"},
      {"digest mismatch", next, kNew + "tampered", 200, 200, LogLevel::warn, "Failed to update app",
       "checksum mismatch"},
      {"truncated download", next, kNew.substr(0, 10), 200, 200, LogLevel::warn,
       "Failed to update app", "checksum mismatch"},
      {"download refused", next, "", 200, 500, LogLevel::warn, "Failed to update app",
       "unexpected status code: 500"},
      {"no path", R"({"sha256":")" + digest(kNew) + R"("})", "", 200, 200, LogLevel::warn,
       "Failed to update app", "no path"},
      // The server announces more than it sends and closes.
      {"description cut off", next, "", 200, 200, LogLevel::error, "Error reading body", "", true},
  };
  make(url());
  for (const auto& c : cases) {
    rt_->logs().clear();
    int downloadsBefore = downloads();
    serve(c.description, c.download, c.descriptionStatus, c.downloadStatus, c.cut);
    askForUpdate();
    // Each case waits for its own message before checking, because logs were cleared and the check
    // runs asynchronously.
    ASSERT_TRUE(rt_->logs().waitFor(c.message)) << c.name;
    EXPECT_TRUE(rt_->logs().contains(c.level, c.message)) << c.name;
    if (*c.error) {
      auto found = rt_->logs().find(c.message);
      const auto* e = found[0].field("error");
      ASSERT_TRUE(e) << c.name;
      EXPECT_NE(e->find(c.error), std::string::npos) << c.name << ": " << *e;
    }
    // Failure leaves update_app at 1, unlike a successful or empty check, which sets it back to 0.
    EXPECT_EQ(value("update_app"), 1) << c.name;  // a failed check leaves the request
    EXPECT_EQ(onDisk(), kOld) << c.name;
    // A cut-off description ends the check before any download.
    if (c.cut) EXPECT_EQ(downloads(), downloadsBefore) << c.name;
  }
  // A place that cannot take the copy of the running release: nothing changes, and nothing of
  // the attempt is left beside the executable.
  rt_->logs().clear();
  serve(next, kNew);
  // A non-empty directory named klvmanager.old stops the running release from being kept beside
  // the executable. The expected file list then shows the attempt left no file behind and the
  // directory is still there.
  std::filesystem::create_directories(executable_ + ".old/busy");
  askForUpdate();
  ASSERT_TRUE(rt_->logs().waitFor("Failed to update app"));
  EXPECT_EQ(onDisk(), kOld);
  EXPECT_EQ(binFiles(), (std::vector<std::string>{"klvmanager", "klvmanager.old"}));
  EXPECT_EQ(rt_->exitCode(), -1);
}

// Twelve rounds, each resetting the executable and .old and building fresh units.
// downloadsTogether_ 2 holds the first download until the second arrives, so both installs
// overlap.
TEST_F(ServiceUnit, ChecksRacingInOneProcessReplaceOnceAndKeepTheRunningRelease) {
  // A request during the hourly check, or two units: their downloads arrive together and both
  // go on to install.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    if (unit_) {
      unit_->Stop();
      unit_->Destroy();
    }
    ASSERT_TRUE(files::write(executable_, kOld, 0755));
    std::filesystem::remove(executable_ + ".old");
    {
      std::lock_guard lock(mu_);
      downloads_ = 0;
      downloadsTogether_ = 2;
    }
    make(url());
    auto second = secondUnit();
    askForUpdate();
    for (const auto& p : second->Parameters())
      if (p->Name() == "update_app") p->GoalAction(1);
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& p : second->Parameters())
        if (p->Name() == "update_app" && p->Value().value != 0) return false;
      return value("update_app") == 0;
    }));
    EXPECT_EQ(downloads(), 2);
    EXPECT_FALSE(rt_->logs().contains(LogLevel::warn, "Failed to update app"));
    EXPECT_EQ(onDisk(), kNew);
    // .old must hold kOld. A second replacement would have copied kNew there.
    EXPECT_EQ(contents(executable_ + ".old"), kOld);
    EXPECT_EQ(binFiles(), (std::vector<std::string>{"klvmanager", "klvmanager.old"}));
    clock_.advance(5s);
    ASSERT_TRUE(test::eventually([&] { return rt_->exitCode() == 11; }));
    // Exactly one "Updating app" per round shows only one of the two installs leads to the exit.
    EXPECT_EQ(rt_->logs().find("Updating app").size(), 1u);
    second->Stop();
    second->Destroy();
  }
}

TEST_F(ServiceUnit, RequestsDuringACheckWaitForItInsteadOfStackingUp) {
  // A client asks again and again while the download is slow: each request would be a thread
  // held by the transfer and a release's worth of memory. One check runs; the requests that
  // came meanwhile make one more after it.
  {
    std::lock_guard lock(mu_);
    // Holds the one download so the 30 requests below all arrive while it is in flight.
    downloadsTogether_ = 1000;  // the download is held (five seconds at most)
  }
  make(url());
  for (int i = 0; i < 30; ++i) askForUpdate();
  ASSERT_TRUE(test::eventually([&] { return downloads() == 1; }));
  // Half a second lets any extra checks reach the server if they were not waiting on the first.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests(), 2);  // the description and the download of the one check
  {
    std::lock_guard lock(mu_);
    // Setting zero and notifying releases the held download.
    downloadsTogether_ = 0;
    arrived_.notify_all();
  }
  // The requests made meanwhile produce one more description request. It finds the executable
  // replaced, so downloads stays at 1.
  ASSERT_TRUE(test::eventually([&] { return requests() == 3; }));
  ASSERT_TRUE(test::eventually([&] { return value("update_app") == 0; }));
  EXPECT_EQ(onDisk(), kNew);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), 3);  // the check after it found the executable replaced
  EXPECT_EQ(downloads(), 1);
}

TEST_F(ServiceUnit, AUnitDestroyedWhileTheProcessWaitsToEndStillEndsIt) {
  make(url());
  askForUpdate();
  ASSERT_TRUE(test::eventually([&] { return value("update_app") == 0; }));
  EXPECT_EQ(onDisk(), kNew);
  // The device restarts (or the equipment is deleted) within the five seconds.
  unit_->Stop();
  unit_->Destroy();
  unit_.reset();
  clock_.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return rt_->exitCode() == 11; }));
  EXPECT_TRUE(rt_->logs().contains(LogLevel::info, "Updating app"));
}

TEST_F(ServiceUnit, WhatChecksAndFindsNothingToDo) {
  // The running release, or a description without a digest: update_app back to 0, no download.
  make(url());
  // One description names the running release and the other has no sha256. Neither may lead to a
  // download.
  for (std::string description :
       {R"({"sha256":")" + digest(kOld) + R"(","path":"x"})", std::string(R"({"path":"x"})")}) {
    serve(description, kNew);
    askForUpdate();
    ASSERT_TRUE(test::eventually([&] { return value("update_app") == 0; })) << description;
  }
  EXPECT_EQ(downloads(), 0);
  // The set-point 0 only records the value.
  int before = requests();
  // Goal 0 makes no request, and the executable is untouched.
  param("update_app")->GoalAction(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(onDisk(), kOld);
}

TEST_F(ServiceUnit, UnreachableOrUntrustedServerAndRemoteMode) {
  HttpServer plain;
  std::atomic<int> plainRequests{0};
  // Answers every path with a description. plainRequests at 0 shows the http URL is never
  // contacted.
  plain.route("/", [&](const HttpServerRequest&) {
    ++plainRequests;
    return HttpServerResponse{200, R"({"sha256":")" + digest(kNew) + R"(","path":"x"})"};
  });
  int plainPort = *plain.listen("127.0.0.1", 0);
  struct Case {
    const char* name;
    std::string url;
    bool trusted;
    std::string remote;
    // Cases with a message wait for that log. The others sleep 100ms and then check that nothing
    // happened.
    const char* message;  // nullptr: nothing is asked at all
  } cases[] = {
      {"down", "https://127.0.0.1:1", true, "", "Failed to get latest hash"},
      {"untrusted", url(), false, "", "Failed to get latest hash"},
      {"remote mode", url(), true, "sites/a", nullptr},
      {"no update server", "", true, "", nullptr},
      // Refused (and said so once at start): a release must come over verified HTTPS.
      {"plain http", "http://127.0.0.1:" + std::to_string(plainPort), true, "", nullptr},
  };
  for (const auto& c : cases) {
    if (unit_) {
      unit_->Stop();
      unit_->Destroy();
    }
    make(c.url, c.trusted, c.remote);
    askForUpdate();
    if (c.message) {
      EXPECT_TRUE(rt_->logs().waitFor(c.message)) << c.name;
    } else {
      std::this_thread::sleep_for(100ms);
    }
    // In every case update_app stays 1 and the executable stays kOld.
    EXPECT_EQ(value("update_app"), 1) << c.name;
    EXPECT_EQ(onDisk(), kOld) << c.name;
  }
  // The HTTPS server saw no request at all, even in the untrusted case where the client did try to
  // connect.
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(plainRequests.load(), 0);
}

TEST_F(ServiceUnit, ValueTwoChecksAtStartAndEveryHour) {
  // The description names the running release, so each check below is one request with no
  // download.
  serve(R"({"sha256":")" + digest(kOld) + R"(","path":"x"})", "");
  make(url());
  // Receiving "2" starts no check at once. The checks come with the next Start and then with each
  // hour of clock_.
  param("update_app")->ReceiveValue("2", clock_.nowMs(), nullptr);
  EXPECT_EQ(requests(), 0);
  unit_->Stop();
  unit_->Start();
  ASSERT_TRUE(test::eventually([&] { return requests() == 1; }));
  clock_.advance(1h);
  ASSERT_TRUE(test::eventually([&] { return requests() == 2; }));
  unit_->Stop();
  // After Stop an hour passes with no further check, so the count stays at 2.
  clock_.advance(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests(), 2);
}

}  // namespace
}  // namespace klv
