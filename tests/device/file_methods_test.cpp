// File list, upload, download and remove through a real broker, with the file host played by an
// HTTP server in the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "platform/crypto.hpp"
#include "platform/http_server.hpp"
#include "rpc_client.hpp"
#include "support/broker.hpp"
#include "support/http_peer.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A transform table with two points, served by /table.json and /slow.json. Its MD5 appears in
// download results.
constexpr const char* kTable =
    R"({"src_essence":"$B_A","dst_essence":"$B_B","transform":[[0,0],[10,100]]})";
// Equipment index 12, code "pump", with one parameter "run" on channel 0. Written as 0012.json by
// the fixture and served by /equipment.json.
constexpr const char* kEquipment =
    R"({"code":"pump","type":"pump","algorithm":"monitor","index":12,"parameters":[{"name":"run","channel":0,"enable":true}]})";

// Answers the first request with a header that promises more body than it sends, then closes.
class ClosingServer {
 public:
  // Binding port 0 on loopback lets the system choose a free port, which getsockname reads back. A
  // single thread accepts one connection, reads one request, sends a header announcing 1000 bytes
  // followed by only a few, and closes, so the client sees the connection end mid-body.
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the socket down before any client came, and the
      // thread then just returns.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // MSG_NOSIGNAL on the send below keeps a client that already went away from raising SIGPIPE
      // in the test process.
      const char* head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"src";
      (void)::send(c, head, strlen(head), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // shutdown before close wakes a thread still blocked in accept, so join does not hang when no
  // request was made.
  ~ClosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The path is ignored: every request gets the same answer.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.json"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class FileMethods : public ::testing::Test {
 protected:
  // The device is not started here, so a test can add files or change settings first.
  FileMethods() : registry_(device::algorithms()) {
    rt_ = std::make_unique<test::TestRuntime>(
        test::TestRuntime::Options::forDirectory(dir_.str(), registry_));
    fs::create_directories(deviceDir());
    test::writeFile(deviceDir() / "provider.json",
                    R"({"type":"MQTT","location":"site/","url":")" + broker_.url() + R"("})");
    test::writeFile(deviceDir() / "0012.json", kEquipment);
    host_.route("/", [this](const HttpServerRequest& r) { return serve(r); });
    // Port 0 asks for any free port, and listen returns the one chosen.
    port_ = *host_.listen("127.0.0.1", 0);
  }
  ~FileMethods() override {
    // release() comes first, so a handler blocked on /slow.json can return before the device and
    // the host are stopped. The host stops last.
    release();
    client_.reset();
    if (device_) {
      device_->Stop();
      device_->Destroy();
    }
    host_.stop();
  }

  // Waits for the channel to reach the broker and for the RPC topic to answer, then follows the
  // transfer topic before any call is made, so no result published later is missed.
  void start() {
    device_ = device::Device::New(rt_->get(), "d1", deviceDir().string());
    ASSERT_TRUE(device_->Init());
    ASSERT_TRUE(test::eventually([&] { return device_->Channel()->IsConnected(); }));
    ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
    client().follow("/site/d1/transfer");
  }
  test::RpcClient& client() {
    // Made on first use with the runtime current at that moment, so settings() must come before
    // it.
    if (!client_) client_ = std::make_unique<test::RpcClient>(rt_->get(), broker_.url());
    return *client_;
  }
  fs::path deviceDir() const { return dir_ / "d1.globalid"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One element of a "files" array. id is echoed in the transfer result; 5 unless given.
  static Json entry(const std::string& name, const std::string& url, const std::string& vpath,
                    int64_t id = 5) {
    return {{"name", name}, {"url", url}, {"vpath", vpath}, {"id", id}};
  }
  // The tests treat an empty optional as a call that got no reply.
  std::optional<Json> call(const std::string& method, Json params) {
    return client().call("/site/d1/rpc", method, test::RpcClient::withExp(std::move(params)));
  }
  // The n-th transfer result.
  Json transfer(size_t n = 0, std::chrono::milliseconds timeout = 5s) {
    auto m = client().message("/site/d1/transfer", n, timeout);
    // A missing message gives a null Json, so field checks on it fail rather than read a result.
    return m ? *json::parse(*m) : Json();
  }
  // A runtime with other settings, before the device starts.
  void settings(const std::function<void(config::Config&)>& change) {
    auto o = test::TestRuntime::Options::forDirectory(dir_.str(), registry_);
    change(o.config);
    // Only affects a device and client created after this call.
    rt_ = std::make_unique<test::TestRuntime>(o);
  }

  // Each request is recorded under mu_ before anything else, so requests() counts even those still
  // held by /slow.json.
  HttpServerResponse serve(const HttpServerRequest& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    if (r.path == "/slow.json") {
      std::unique_lock lock(mu_);
      // Set under the same lock before waiting, so startSlowDownload sees that the host holds the
      // request. The predicate also covers a release() that came earlier.
      slowStarted_ = true;
      cv_.wait(lock, [&] { return released_; });
      return {200, kTable, "application/json"};
    }
    if (r.path == "/missing.json") return {404, "no such file", "text/plain"};
    if (r.path == "/error-page")  // as large as a file, and binary
      return {500, "<html>" + std::string(1 << 20, '\x01'), "text/html"};
    if (r.path == "/table.json") return {200, kTable, "application/json"};
    if (r.path == "/equipment.json") return {200, kEquipment, "application/json"};
    if (r.path == "/garbage") return {200, "not json", "text/plain"};
    if (r.path == "/debug.json") return {200, "{}", "application/json"};
    if (r.path.rfind("/index/", 0) == 0)  // an equipment file with the index named by the path
      return {200, R"({"code":"far","algorithm":"monitor","index":)" + r.path.substr(7) + "}",
              "application/json"};
    return {200, "stored", "text/plain"};  // uploads
  }
  // Asks for a download that the host holds until `release`; true once the host has it.
  bool startSlowDownload() {
    // false when the download request got no RPC reply.
    if (!call("klv.disk.download", {{"files", {entry("t.json", url("/slow.json"), "transform")}}}))
      return false;
    return test::eventually([&] {
      std::lock_guard lock(mu_);
      return slowStarted_;
    });
  }
  // Wakes every waiter. Once set, later /slow.json requests no longer block either.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, because host threads append concurrently.
  std::vector<HttpServerRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Declared first, so the broker exists before the constructor writes its url into provider.json.
  test::Broker broker_;
  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  HttpServer host_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slowStarted_ = false;
  bool released_ = false;
  std::vector<HttpServerRequest> requests_;
  device::DevicePtr device_;
  std::unique_ptr<test::RpcClient> client_;
};

// Both entries share one request, but only the first is fetched: the host sees one request and
// u.json is never written. The auth value reaches the host as a Bearer token.
TEST_F(FileMethods, DownloadSavesTablesChecksTheCategoryAndFetchesOnlyTheFirst) {
  start();
  auto reply =
      call("klv.disk.download", {{"auth", "tok"},
                                 {"files",
                                  {entry("t.json", url("/table.json"), "transform", 41),
                                   entry("u.json", url("/table.json"), "transform", 42)}}});
  ASSERT_TRUE(reply);
  // true only means accepted. The outcome arrives later on the transfer topic.
  EXPECT_EQ((*reply)["result"]["result"], true);
  auto result = transfer();
  // The whole result is compared as text, which pins the member order too: id, md5 (base64 of the
  // body's MD5), action, status, exp.
  EXPECT_EQ(json::dump(result), R"({"id":41,"md5":")" + crypto::base64Encode(crypto::md5(kTable)) +
                                    R"(","action":"download","status":200,"exp":)" +
                                    json::dump(result["exp"]) + "}");
  EXPECT_EQ(test::readFile(deviceDir() / "files" / "t.json"), kTable);
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "u.json"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].header("Authorization"), "Bearer tok");

  auto list = call("klv.disk.list", Json::object());
  ASSERT_TRUE(list);
  // The listing groups files by vpath: stored tables under "transform", numbered equipment files
  // under "equipment*".
  EXPECT_EQ((*list)["result"]["transform"]["list"][0]["name"], "t.json");
  EXPECT_EQ((*list)["result"]["equipment*"]["list"][0]["name"], "0012.json");

  // The same table asked for as a register map is refused and not written.
  call("klv.disk.download", {{"files", {entry("m.json", url("/table.json"), "modbus")}}});
  // Index 1 is the second result overall.
  EXPECT_EQ(transfer(1)["error"], "save error. wrong vpath. need: transform");
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "m.json"));
}

TEST_F(FileMethods, FailedDownloadsAreReportedAndWriteNothing) {
  start();
  struct Case {
    Json file;
    const char* error;  // prefix
    long status;
  };
  ClosingServer closing;
  // The ".." names and the backslash fail at save even though the fetch returned 200. The garbage
  // body fails to parse as an equipment file. The closing server gives status 0, and its empty
  // prefix accepts any error text.
  std::vector<Case> cases = {
      {entry("t.json", url("/missing.json"), "transform"), "no such file", 404},
      {entry("../t.json", url("/table.json"), "transform"), "FileSave error: ", 200},
      {entry("..", url("/table.json"), "transform"), "FileSave error: ", 200},
      {entry("a\\b.json", url("/table.json"), "transform"), "FileSave error: ", 200},
      {entry("0001.json", url("/garbage"), "equipment*"), "equipment.json unmarshal error: ", 200},
      {entry("x.json", closing.url(), "transform"), "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(call("klv.disk.download", {{"files", {cases[i].file}}}));
    // Each call produces exactly one result, in order, so case i is result i.
    auto result = transfer(i);
    EXPECT_EQ(result["status"], cases[i].status) << i;
    EXPECT_EQ(result["md5"], "") << i;
    ASSERT_TRUE(result["error"].is_string()) << i;
    // rfind(prefix, 0) == 0 tests starts-with. For the empty prefix it always holds, so that case
    // only checks that an error string exists.
    EXPECT_EQ(result["error"].get<std::string>().rfind(cases[i].error, 0), 0u)
        << i << " " << result["error"];
  }
  // This is where "../t.json" would have landed.
  EXPECT_FALSE(fs::exists(dir_ / "t.json"));
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "t.json"));
  EXPECT_FALSE(fs::exists(deviceDir() / "0001.json"));
}

// A 500 page of over 1 MiB, on a download and on an upload, becomes an error text that begins with
// the page, including its first 0x01 byte, but stays under 8192 bytes.
TEST_F(FileMethods, APeersErrorPageIsReportedByItsStartOnly) {
  start();
  ASSERT_TRUE(
      call("klv.disk.download", {{"files", {entry("t.json", url("/error-page"), "transform")}}}));
  ASSERT_TRUE(
      call("klv.disk.upload", {{"files", {entry("0012.json", url("/error-page"), "equipment*")}}}));
  for (size_t n : {0u, 1u}) {
    auto result = transfer(n);
    EXPECT_EQ(result["status"], 500) << n;
    ASSERT_TRUE(result["error"].is_string()) << n;
    const auto& error = result["error"].get_ref<const std::string&>();
    EXPECT_EQ(error.rfind("<html>\x01", 0), 0u) << n;
    EXPECT_LT(error.size(), 8192u) << n;
  }
}

struct BadRequest {
  const char* name;
  const char* method;
  const char* params;
};

class FileRefusals : public FileMethods, public ::testing::WithParamInterface<BadRequest> {};

// Each case is refused in the RPC answer with code 4000, before the host sees any request.
TEST_P(FileRefusals, AnswerWith4000) {
  start();
  auto reply = call(GetParam().method, *json::parse(GetParam().params));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], 4000) << json::dump(*reply);
  EXPECT_TRUE(requests().empty());
}

// Cases: files missing or not an array, a non-http url, id 0, no vpath, an id given as text, a
// remove with no name, and a remove of an equipment name that is not a number.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRefusals,
    ::testing::Values(
        BadRequest{"NoFiles", "klv.disk.download", R"({})"},
        BadRequest{"FilesNotArray", "klv.disk.upload", R"({"files":"x"})"},
        BadRequest{"FtpUrl", "klv.disk.download",
                   R"({"files":[{"name":"a","url":"ftp://h/a","vpath":"other","id":1}]})"},
        BadRequest{"ZeroId", "klv.disk.download",
                   R"({"files":[{"name":"a","url":"http://h/a","vpath":"other","id":0}]})"},
        BadRequest{"NoVpath", "klv.disk.upload",
                   R"({"files":[{"name":"a","url":"http://h/a","id":3}]})"},
        BadRequest{"IdAsText", "klv.disk.upload",
                   R"({"files":[{"name":"a","url":"http://h/a","vpath":"other","id":"3"}]})"},
        BadRequest{"RemoveNoName", "klv.disk.remove", R"({"vpath":"other"})"},
        BadRequest{"RemoveEquipmentName", "klv.disk.remove",
                   R"({"name":"pump.json","vpath":"equipment*"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body beyond MaxTransferSize (16 MB) is refused with a message before it is read whole: on
// its announced length before any of it, without one as soon as it passes the limit. Nothing
// is written.
TEST_F(FileMethods, OversizeDownloadsAreRefusedBeforeTheyAreRead) {
  start();
  // 16 << 20 is 16777216, the limit quoted in both messages.
  constexpr size_t kLimit = 16 << 20;
  // Allowance for bytes the peer pushes into socket buffers before the device stops reading.
  constexpr size_t kSocketSlack = 8 << 20;
  struct Case {
    bool announceLength;
    const char* error;
  };
  const Case cases[] = {
      {true, "http: answer of 41943040 bytes is larger than the limit of 16777216 bytes"},
      {false, "http: answer larger than the limit of 16777216 bytes"}};
  for (size_t i = 0; i < 2; ++i) {
    // The peer offers 40 << 20 = 41943040 bytes, the size quoted in the first message; the last
    // field chooses whether that length is announced.
    test::HttpPeer peer({40 << 20, 64 << 10, 0ms, cases[i].announceLength});
    ASSERT_TRUE(call("klv.disk.download",
                     {{"files", {entry("big.json", peer.url(), "additional_storage", 7)}}}));
    auto result = transfer(i, 30s);
    EXPECT_EQ(result["error"], cases[i].error) << json::dump(result);
    EXPECT_EQ(result["md5"], "");
    // Waits for the peer to finish its one connection, so sent() is final before it is compared.
    ASSERT_TRUE(test::eventually([&] { return peer.finished() == 1; }, 30s));
    EXPECT_LE(peer.sent(), kLimit + kSocketSlack);
    EXPECT_FALSE(fs::exists(deviceDir() / "files" / "big.json"));
  }
}

// With short settings, a host that sends a byte a second is abandoned after the low-speed time
// instead of holding the transfer for as long as it likes.
TEST_F(FileMethods, ATricklingHostIsAbandoned) {
  // Below 100 bytes a second for 1 second counts as too slow.
  settings([](config::Config& c) {
    c.HttpLowSpeedLimit = 100;
    c.HttpLowSpeedTime = 1;
  });
  start();
  // Going by the comment above, 600 bytes at one a second would take ten minutes, far beyond the
  // 30 s wait below.
  test::HttpPeer peer({600, 1, 1000ms, true});
  ASSERT_TRUE(call("klv.disk.download",
                   {{"files", {entry("slow.json", peer.url(), "additional_storage")}}}));
  auto result = transfer(0, 30s);
  ASSERT_TRUE(result.is_object());
  // Status 0 means no complete HTTP answer arrived.
  EXPECT_EQ(result["status"], 0);
  EXPECT_NE(result["error"].get<std::string>().find("Timeout"), std::string::npos)
      << json::dump(result);
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "slow.json"));
}

// Only indexes 0 to 9999 have an equipment file: a downloaded file with any other index is an
// error, not a success that wrote nothing.
TEST_F(FileMethods, EquipmentFilesOutsideTheFileRangeAreRefused) {
  start();
  int64_t indexes[] = {10000, 123456};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(call(
        "klv.disk.download",
        {{"files", {entry("x.json", url("/index/" + std::to_string(indexes[i])), "equipment*")}}}));
    auto result = transfer(i);
    EXPECT_EQ(result["md5"], "") << indexes[i];
    EXPECT_EQ(result["error"],
              "SaveEquipment error: index " + std::to_string(indexes[i]) + " is outside 0..9999");
  }
  // Exactly three entries, so neither 10000.json nor 123456.json appeared.
  EXPECT_EQ(std::distance(fs::directory_iterator(deviceDir()), fs::directory_iterator()),
            3);  // provider.json, 0012.json, files
}

// A device runs two transfers at a time and keeps 32 waiting; one more is refused at once
// rather than queued without end. The waiting ones run once the host lets go.
TEST_F(FileMethods, TransfersBeyondTheDevicesQueueAreRefused) {
  start();
  // 34 downloads, ids 1 to 34, each held by the host: two run and 32 wait, and all are accepted.
  for (int i = 0; i < 34; ++i) {
    auto reply =
        call("klv.disk.download",
             {{"files",
               {entry("t" + std::to_string(i) + ".json", url("/slow.json"), "transform", i + 1)}}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["result"]["result"], true) << i;
  }
  auto refused =
      call("klv.disk.upload", {{"files", {entry("0012.json", url("/up"), "equipment*")}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], 4000);
  EXPECT_EQ((*refused)["error"]["message"], "too many file transfers waiting");
  release();
  // Message index 33 is the 34th result, and t33.json shows that the last queued download ran once
  // the host let go.
  EXPECT_TRUE(client().message("/site/d1/transfer", 33, 30s));
  EXPECT_TRUE(fs::exists(deviceDir() / "files" / "t33.json"));
}

TEST_F(FileMethods, EquipmentDownloadMarksTheRunningEquipmentChanged) {
  start();
  ASSERT_TRUE(call("klv.disk.download",
                   {{"files", {entry("0012.json", url("/equipment.json"), "equipment*")}}}));
  EXPECT_EQ(transfer()["status"], 200);
  // The download replaced the file under a running equipment, which is now marked changed, so an
  // RPC that would save it is refused.
  EXPECT_TRUE(device_->EquipmentById(12)->Change());
  auto refused = call("klv.set.eqdescription", {{"code", "pump"}, {"description", "d"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["message"], "change file detected. aborting.");
}

TEST_F(FileMethods, UploadSendsListedFilesOnly) {
  test::writeFile(deviceDir() / "files" / "notes.txt", "hello");
  start();
  ASSERT_TRUE(call("klv.disk.upload", {{"auth", "tok"},
                                       {"files",
                                        {entry("absent.txt", url("/up/absent"), "other", 1),
                                         entry("notes.txt", url("/up/notes"), "other", 2),
                                         entry("0012.json", url("/up/eq"), "equipment*", 3)}}}));
  // absent.txt is skipped without a request or a result, so the first result belongs to notes.txt
  // (id 2).
  auto first = transfer();
  EXPECT_EQ(first["id"], 2);
  EXPECT_EQ(first["action"], "upload");
  EXPECT_EQ(first["md5"], crypto::base64Encode(crypto::md5("hello")));
  EXPECT_EQ(first["status"], 200);
  EXPECT_FALSE(first.contains("error"));
  EXPECT_EQ(transfer(1)["id"], 3);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);  // nothing for the name that is not there
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/up/notes");
  EXPECT_EQ(seen[0].body, "hello");
  // Sent as JSON even though the file is plain text.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // The equipment file is uploaded as it is on disk.
  EXPECT_EQ(seen[1].body, test::readFile(deviceDir() / "0012.json"));
}

TEST_F(FileMethods, RemoveFollowsTheCategoryRules) {
  test::writeFile(deviceDir() / "files" / "t.json", kTable);
  test::writeFile(deviceDir() / "files" / "notes.txt", "x");
  // The pump's parameter names t.json as its transform file, which is why the first remove is
  // refused.
  test::writeFile(
      deviceDir() / "0012.json",
      R"({"code":"pump","algorithm":"monitor","index":12,"parameters":[{"name":"run","channel":0,"transform":{"file":"t.json"}}]})");
  test::writeFile(dir_ / "outside.txt", "keep");
  start();
  auto used = call("klv.disk.remove", {{"name", "t.json"}, {"vpath", "transform"}});
  ASSERT_TRUE(used);
  EXPECT_EQ((*used)["error"]["message"], "file used. The operation is canceled");
  EXPECT_TRUE(fs::exists(deviceDir() / "files" / "t.json"));

  // Once the transform names another file, the table can go.
  ASSERT_TRUE(
      call("klv.set.partransform",
           {{"code", "pump"}, {"name", "run"}, {"channel", 0}, {"transform", {{"coeff", 1}}}}));
  auto removed = call("klv.disk.remove", {{"name", "t.json"}, {"vpath", "transform"}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["result"]["result"], true);
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "t.json"));

  EXPECT_EQ(
      (*call("klv.disk.remove", {{"name", "notes.txt"}, {"vpath", "other"}}))["result"]["result"],
      true);
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "notes.txt"));

  // Removing an equipment file also drops equipment 12 from the running device.
  EXPECT_EQ((*call("klv.disk.remove",
                   {{"name", "0012.json"}, {"vpath", "equipment*"}}))["result"]["result"],
            true);
  EXPECT_FALSE(device_->EquipmentById(12));
  EXPECT_FALSE(fs::exists(deviceDir() / "0012.json"));

  // Indexes past int64 name their own file: not a wrapped negative one, nor a crash on the way.
  test::writeFile(deviceDir() / "files" / "-001.json", "{}");
  // 9223372036854775808 is 2^63, one past the int64 maximum, and 18446744073709551615 is 2^64-1,
  // which wraps to -1 as an int64. Both removes report success, and the planted -001.json, the
  // name a wrapped -1 would give, must survive.
  for (const char* name : {"9223372036854775808.json", "18446744073709551615.json"}) {
    auto huge = call("klv.disk.remove", {{"name", name}, {"vpath", "equipment*"}});
    ASSERT_TRUE(huge) << name;
    EXPECT_EQ((*huge)["result"]["result"], true) << name;
  }
  EXPECT_TRUE(fs::exists(deviceDir() / "files" / "-001.json"));

  // Names that leave the device's files are never deleted.
  call("klv.disk.remove", {{"name", "../../outside.txt"}, {"vpath", "other"}});
  EXPECT_TRUE(fs::exists(dir_ / "outside.txt"));
}

TEST_F(FileMethods, ASlowDownloadDoesNotHoldUpOtherRequests) {
  start();
  ASSERT_TRUE(startSlowDownload());
  // While the host holds the download, the device answers and changes its configuration.
  auto list = call("klv.get.equipmentlist", Json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["equipments"].size(), 1u);
  auto set = call("klv.set.eqdescription", {{"code", "pump"}, {"description", "d"}});
  ASSERT_TRUE(set);
  // Passes when there is no error member or it is null.
  EXPECT_FALSE(set->contains("error") && !(*set)["error"].is_null());
  EXPECT_EQ(client().count("/site/d1/transfer"), 0u);  // the download is still waiting
  release();
  EXPECT_EQ(transfer()["status"], 200);
}

TEST_F(FileMethods, StoppingTheDeviceCancelsAHangingTransfer) {
  start();
  ASSERT_TRUE(startSlowDownload());
  auto began = std::chrono::steady_clock::now();
  // The host still holds the download when the device stops; the fixture destructor releases it
  // later.
  device_->Stop();
  device_->Destroy();
  // Cleared so the fixture destructor does not stop and destroy the device a second time.
  device_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(fs::exists(deviceDir() / "files" / "t.json"));
}

// Links planted in a device's store (or in place of the store itself, or of an equipment file)
// are never followed: a download does not write through them, an upload does not send what
// they point at.
struct PlantedLink {
  const char* name;
  // Plants the link under the device directory `dev`, next to `outside`, an outside directory
  // holding "secret.json".
  void (*plant)(const fs::path& dev, const fs::path& outside);
  const char* method;
  const char* file;
  const char* vpath;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const PlantedLink& c, std::ostream* os) {
  *os << c.name;
}

class PlantedLinks : public FileMethods, public ::testing::WithParamInterface<PlantedLink> {};

// Passes if secret.json keeps its text and the outside directory still holds that one entry only.
TEST_P(PlantedLinks, AreNeverFollowed) {
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  test::writeFile(outside / "secret.json", R"({"secret":1})");
  GetParam().plant(deviceDir(), outside);
  start();
  bool upload = std::string(GetParam().method) == "klv.disk.upload";
  // /debug.json serves "{}", so a write through a link would change secret.json's text.
  std::string target = upload ? url("/up") : url("/debug.json");
  ASSERT_TRUE(
      call(GetParam().method, {{"files", {entry(GetParam().file, target, GetParam().vpath)}}}));
  if (upload) {
    // The name is not listed: no request and no result.
    EXPECT_FALSE(client().message("/site/d1/transfer", 0, 1500ms));
    EXPECT_TRUE(requests().empty());
  } else {
    // A download produces some result either way. Only the files outside are checked.
    EXPECT_TRUE(transfer().is_object());
  }
  EXPECT_EQ(test::readFile(outside / "secret.json"), R"({"secret":1})");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedLinks,
    ::testing::Values(PlantedLink{"DownloadOverALinkedFile",
                                  [](const fs::path& dev, const fs::path& out) {
                                    // The store is a real directory, but the file in it is a link
                                    // to the secret.
                                    fs::create_directories(dev / "files");
                                    fs::create_symlink(out / "secret.json",
                                                       dev / "files" / "secret.json");
                                  },
                                  "klv.disk.download", "secret.json", "additional_storage"},
                      PlantedLink{"DownloadIntoALinkedStore",
                                  [](const fs::path& dev, const fs::path& out) {
                                    // The whole store is a link to the outside directory.
                                    fs::create_directory_symlink(out, dev / "files");
                                  },
                                  "klv.disk.download", "new.json", "additional_storage"},
                      PlantedLink{"UploadOfALinkedFile",
                                  [](const fs::path& dev, const fs::path& out) {
                                    fs::create_directories(dev / "files");
                                    fs::create_symlink(out / "secret.json",
                                                       dev / "files" / "notes.json");
                                  },
                                  "klv.disk.upload", "notes.json", "additional_storage"},
                      PlantedLink{"UploadFromALinkedStore",
                                  [](const fs::path& dev, const fs::path& out) {
                                    fs::create_directory_symlink(out, dev / "files");
                                  },
                                  "klv.disk.upload", "secret.json", "additional_storage"},
                      PlantedLink{"UploadOfALinkedEquipmentFile",
                                  [](const fs::path& dev, const fs::path& out) {
                                    // A link stands in place of equipment file 0005.json.
                                    fs::create_symlink(out / "secret.json", dev / "0005.json");
                                  },
                                  "klv.disk.upload", "0005.json", "equipment*"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace klv
