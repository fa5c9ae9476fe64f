/*
 * Tests a device built over a test runtime: how it derives its key, how it reads its provider file
 * in plain or enciphered form, and how it loads, completes, saves and deletes the numbered
 * equipment files in its directory. The DeviceTest fixture builds a runtime from an options
 * struct. start() creates and initialises device "d1" on that runtime and keeps it, so TearDown
 * can stop and destroy it. Calling runtime() again first tears down the earlier devices, so a test
 * that switches machine identity or mode partway through gets fresh devices only. A last test
 * checks the order and flags of the algorithm registry's listing.
 */
#include "device/device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "device/algorithms.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "rpc/cipher.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

// Shared provider file: an MQTT provider with location "site/" and project "proj", which the tests
// expect back from Location() and ProjectID().
const char* kProvider =
    R"({"type":"MQTT","location":"site/","url":"tcp://127.0.0.1:1883","login":"u","password":"p","global_key":null,"project_id":"proj"})";

// Builds a complete monitor equipment file with the given code and index: one parameter "t" on
// channel 0 and a sendingPeriod variable. It already has everything the device fills in at load,
// so loading it leaves the file untouched, while the shorter files other tests write get completed
// and saved.
std::string monitorFile(int index, const std::string& code) {
  return R"({"code":")" + code + R"(","type":"monitor","algorithm":"monitor","index":)" +
         std::to_string(index) +
         R"(,"pz":0,"description":"","key":null,"parameters":[{"name":"t","channel":0,"essence":"$B_TEMPERATURE","measure":"$M_celsius","rate":0,"enable":true,"block":false,"description":"","group":"","hint":null,"list":null,"alarm":null,"source":null,"transform":{"shift":0},"hooks":null,"target":null,"virtual":false}],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","description":"Время публикации, сек","example_url":null,"example_text":null,"min":1,"max":1000,"value":5,"hide":false,"secure":false,"read_only":false,"required":false,"need_pin":false}},"hide":false})";
}

class DeviceTest : public ::testing::Test {
 protected:
  // The registry is filled before any runtime points at it, and the device directory exists from
  // the start, so tests can write files into it before calling start().
  DeviceTest() : registry_(device::algorithms()) { fs::create_directories(deviceDir()); }

  // Builds a new runtime from these settings; only devices created by start() after this call use
  // it. The returned reference is valid until the next call.
  test::TestRuntime& runtime(bool emergency = false, std::string machineId = "machine-1",
                             std::string remote = "") {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.Emergency = emergency;
    o.config.Remote = std::move(remote);
    o.registry = &registry_;
    o.machineId = std::move(machineId);
    // A second TearDown at the end of the test does nothing, because this one empties devices_.
    TearDown();  // devices of the runtime before must not outlive it
    rt_ = std::make_unique<test::TestRuntime>(o);
    return *rt_;
  }
  // Every device in a test shares this directory, so a later start() reads what an earlier device
  // wrote.
  fs::path deviceDir() const { return dir_.path() / "d1.globalid"; }
  // With no runtime yet, the default one is used: machine "machine-1", not emergency, no remote.
  // Init is checked with EXPECT rather than ASSERT, so a failed Init still returns the device for
  // the test to inspect.
  device::DevicePtr start() {
    if (!rt_) runtime();
    auto d = device::Device::New(rt_->get(), "d1", deviceDir().string());
    EXPECT_TRUE(d->Init());
    devices_.push_back(d);
    return d;
  }
  // Each device is stopped before it is destroyed.
  void TearDown() override {
    for (auto& d : devices_) {
      d->Stop();
      d->Destroy();
    }
    devices_.clear();
  }

  test::TempDir dir_;
  // Passed to the runtime by pointer. Declared before rt_, so it is built before the runtime and
  // outlives it.
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  // Declared after rt_, so these handles are destroyed before the runtime they were created from.
  std::vector<device::DevicePtr> devices_;
};

// A SHA-256 digest is 32 bytes, which hex-encodes to 64 characters.
TEST_F(DeviceTest, KeyIsHmacOfTheGlobalIdUnderTheMachineIdentity) {
  runtime(false, "machine-1");
  auto d = start();
  EXPECT_EQ(d->Key(), crypto::hex(crypto::hmacSha256("machine-1", "d1")));
  EXPECT_EQ(d->Key().size(), 64u);

  // With no machine id the device still initialises, but its key is empty and the failure is
  // logged at error level.
  runtime(false, "");
  auto e = start();
  EXPECT_EQ(e->Key(), "");
  EXPECT_TRUE(rt_->logs().contains(LogLevel::error, "Error getting machine id"));
}

// Both devices use the same global id and machine id, so the second derives the first one's key
// and can decipher the file written with it.
TEST_F(DeviceTest, ReadsPlainAndEncipheredProviderFiles) {
  test::writeFile(deviceDir() / "provider.json", kProvider);
  auto plain = start();
  ASSERT_TRUE(plain->Channel());
  EXPECT_EQ(plain->Location(), "site/");
  EXPECT_EQ(plain->ProjectID(), "proj");

  test::writeFile(deviceDir() / "provider.json", rpc::KeyEncrypt(plain->Key(), kProvider));
  auto enciphered = start();
  ASSERT_TRUE(enciphered->Channel());
  EXPECT_EQ(enciphered->ProjectID(), "proj");
}

// name becomes the test-name suffix, content builds the file text from the key of the device that
// will read it, and message must appear in the error log.
struct ProviderCase {
  const char* name;
  std::function<std::string(const std::string& key)> content;
  const char* message;
};

class BadProvider : public DeviceTest, public ::testing::WithParamInterface<ProviderCase> {};

// The probe device exists only to learn the key. It is neither initialised nor added to devices_,
// and the device that reads the file comes from start().
TEST_P(BadProvider, LeavesTheDeviceWithoutAChannel) {
  runtime();
  auto probe = device::Device::New(rt_->get(), "d1", deviceDir().string());
  test::writeFile(deviceDir() / "provider.json", GetParam().content(probe->Key()));
  test::writeFile(deviceDir() / "0001.json", monitorFile(1, "boiler"));
  auto d = start();
  EXPECT_FALSE(d->Channel());
  EXPECT_TRUE(rt_->logs().contains(LogLevel::error, GetParam().message));
  EXPECT_EQ(d->Equipments().size(), 1u);  // the equipment still runs
}

// OtherMachine and NotJson end in the same load error, so ciphertext under another key is treated
// like any unreadable text. LowerCaseType shows that the provider type is matched with its case,
// and WrongMember gives url a number, so unmarshalling fails.
INSTANTIATE_TEST_SUITE_P(
    Files, BadProvider,
    ::testing::Values(
        ProviderCase{
            "OtherMachine",
            [](const std::string&) { return rpc::KeyEncrypt("another machine key", kProvider); },
            "error loading project file"},
        ProviderCase{"LowerCaseType",
                     [](const std::string&) { return std::string(R"({"type":"mqtt","url":"x"})"); },
                     "unknown provider type: mqtt"},
        ProviderCase{"WrongMember",
                     [](const std::string&) { return std::string(R"({"type":"MQTT","url":5})"); },
                     "error unmarshal project file"},
        ProviderCase{"NotJson", [](const std::string&) { return std::string("garbage"); },
                     "error loading project file"}),
    [](const auto& info) { return info.param.name; });

// With no provider.json the device has no channel, yet Init still succeeds, since start() expects
// it to.
TEST_F(DeviceTest, MissingProviderFileIsLogged) {
  auto d = start();
  EXPECT_FALSE(d->Channel());
  EXPECT_TRUE(rt_->logs().contains(LogLevel::error, "error reading project file"));
}

// Equipment is keyed by the number in the file name, so 0007.json and 7.json both map to 7.
// abc.json has no number and is skipped without a log line, 0003.json is broken JSON and logged,
// and 0005.json is a directory, so only 7 and 4 load.
TEST_F(DeviceTest, LoadsEquipmentFilesByNumber) {
  test::writeFile(deviceDir() / "0007.json", monitorFile(7, "first"));
  test::writeFile(deviceDir() / "7.json", monitorFile(7, "second"));
  test::writeFile(deviceDir() / "abc.json", monitorFile(9, "skipped"));
  test::writeFile(deviceDir() / "0003.json", "{not json");
  test::writeFile(deviceDir() / "0004.json", monitorFile(4, "fine"));
  fs::create_directories(deviceDir() / "0005.json");
  auto d = start();
  auto map = d->Equipments();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(7)->Code(), "second");  // read later, wins
  EXPECT_EQ(map.at(4)->Code(), "fine");
  EXPECT_TRUE(rt_->logs().contains(
      LogLevel::error, "error read equipment file (" + (deviceDir() / "0003.json").string() + ")"));
  EXPECT_EQ(rt_->logs()
                .find("error read equipment file (" + (deviceDir() / "abc.json").string() + ")")
                .size(),
            0u);
  // Lookup is by equipment index, parameter name and channel. monitorFile defines "t" on channel 0
  // only, and index 5 never loaded.
  EXPECT_TRUE(d->FindParamValue(4, "t", 0));
  EXPECT_FALSE(d->FindParamValue(4, "t", 1));
  EXPECT_FALSE(d->FindParamValue(5, "t", 0));
}

// 0002.json lacks type, parameters and variables. After load it holds the monitor algorithm's
// sendingPeriod defaults and stays writable by its owner.
TEST_F(DeviceTest, CompletesAndSavesOnlyFilesThatLackSomething) {
  std::string complete = monitorFile(1, "boiler");
  test::writeFile(deviceDir() / "0001.json", complete);
  test::writeFile(deviceDir() / "0002.json", R"({"code":"pump","algorithm":"monitor","index":2})");
  // The time is taken before start(), so a needless rewrite would show even if it wrote identical
  // bytes.
  auto mtime = fs::last_write_time(deviceDir() / "0001.json");
  start();
  EXPECT_EQ(test::readFile(deviceDir() / "0001.json"), complete);
  EXPECT_EQ(fs::last_write_time(deviceDir() / "0001.json"), mtime);
  std::string saved = test::readFile(deviceDir() / "0002.json");
  EXPECT_NE(
      saved.find(
          R"("sendingPeriod":{"name":"sendingPeriod","type":"number","description":"Время публикации, сек")"),
      std::string::npos)
      << saved;
  EXPECT_EQ(fs::status(deviceDir() / "0002.json").permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
}

TEST_F(DeviceTest, SavesUnderTheEquipmentsOwnIndex) {
  test::writeFile(deviceDir() / "0001.json", R"({"code":"moved","algorithm":"monitor","index":8})");
  auto d = start();
  // The file names index 8, so the completed file is saved as 0008.json.
  EXPECT_TRUE(fs::exists(deviceDir() / "0008.json"));
  EXPECT_TRUE(d->EquipmentById(1));  // keyed by the file's number at load
}

// In emergency mode the provider is still read and a channel made, but equipment files are ignored
// and a warning is logged.
TEST_F(DeviceTest, EmergencyModeLoadsNoEquipment) {
  runtime(true);
  test::writeFile(deviceDir() / "provider.json", kProvider);
  test::writeFile(deviceDir() / "0001.json", monitorFile(1, "boiler"));
  auto d = start();
  EXPECT_TRUE(d->Channel());
  EXPECT_TRUE(d->Equipments().empty());
  EXPECT_TRUE(rt_->logs().contains(LogLevel::warn, "emergency mode detected"));
}

// Index 10000 is past the four-digit file range. SaveEquipment still reports success but writes no
// file, and DeleteEquipments drops the equipment while leaving a planted file of that name alone.
TEST_F(DeviceTest, IndexesAboveTheFileRangeAreNeverWritten) {
  auto d = start();
  auto e = std::make_shared<equipment::Equipment>();
  e->SetIndex(10000);
  e->SetCode("virtual");
  d->AddEquipment(e);
  EXPECT_TRUE(d->SaveEquipment(*e));
  EXPECT_FALSE(fs::exists(deviceDir() / "10000.json"));
  test::writeFile(deviceDir() / "10000.json", "keep");
  d->DeleteEquipments(10000);
  EXPECT_FALSE(d->EquipmentById(10000));
  EXPECT_TRUE(fs::exists(deviceDir() / "10000.json"));
}

// An equipment marked changed is not saved: SaveEquipment returns false, logs a warning and leaves
// the file's text as it was. Deleting it still removes both the file and the equipment.
TEST_F(DeviceTest, ChangedFilesAreNotOverwritten) {
  test::writeFile(deviceDir() / "0001.json", monitorFile(1, "boiler"));
  auto d = start();
  auto e = d->EquipmentById(1);
  e->SetChange(true);
  e->SetCode("edited");
  EXPECT_FALSE(d->SaveEquipment(*e));
  EXPECT_TRUE(rt_->logs().contains(LogLevel::warn, "change detected. aborting."));
  EXPECT_EQ(test::readFile(deviceDir() / "0001.json"), monitorFile(1, "boiler"));

  d->DeleteEquipments(1);
  EXPECT_FALSE(fs::exists(deviceDir() / "0001.json"));
  EXPECT_FALSE(d->EquipmentById(1));
}

TEST_F(DeviceTest, RegisteredProviderIsWrittenEncipheredAndReadBack) {
  auto d = start();
  auto channel = std::make_shared<device::ControlChannel>();
  // The first five arguments end up as project_id, url, login, location and password in the stored
  // JSON checked below.
  channel->Register("p2", "tcp://broker:1883", "user", "loc/", std::string("pw"), std::nullopt);
  ASSERT_TRUE(d->registerProvider(channel));
  std::string stored = test::readFile(deviceDir() / "provider.json");
  EXPECT_EQ(stored.find("broker"), std::string::npos);  // not in the clear
  EXPECT_EQ(
      rpc::KeyDecrypt(d->Key(), stored),
      R"({"type":"MQTT","location":"loc/","url":"tcp://broker:1883","login":"user","password":"pw","global_key":null,"project_id":"p2"})");
  // A second device reading the same directory deciphers the stored file with the same key.
  auto again = start();
  EXPECT_EQ(again->ProjectID(), "p2");

  d->DeleteProvider();
  EXPECT_FALSE(fs::exists(deviceDir() / "provider.json"));
}

// With Remote set, the provider file is stored as the channel's own JSON, not enciphered.
TEST_F(DeviceTest, RemoteModeStoresThePlainProviderFile) {
  runtime(false, "machine-1", "sites/a");
  auto d = start();
  auto channel = std::make_shared<device::ControlChannel>();
  channel->Register("p", "tcp://b:1", "", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(d->registerProvider(channel));
  EXPECT_EQ(test::readFile(deviceDir() / "provider.json"), channel->MarshalJSON());
}

// Masks with 07777, keeping the setuid, setgid and sticky bits as well as rwx. lstat looks at a
// link itself, not its target. If lstat fails, st stays zeroed and the result is 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// provider.json and the equipment files hold secrets (the broker's password, equipment keys):
// they are written for the service's user alone, in a directory only it enters.
TEST_F(DeviceTest, SecretsAreWrittenForTheOwnerAlone) {
  // The directory is first opened to 0755, so finding 0700 afterwards shows the device tightened
  // it rather than inheriting it.
  fs::permissions(deviceDir(), static_cast<fs::perms>(0755));
  test::writeFile(deviceDir() / "0002.json", R"({"code":"pump","algorithm":"monitor","index":2})");
  auto d = start();
  auto channel = std::make_shared<device::ControlChannel>();
  channel->Register("p2", "tcp://broker:1883", "user", "loc/", std::string("pw"), std::nullopt);
  ASSERT_TRUE(d->registerProvider(channel));
  EXPECT_EQ(modeOf(deviceDir()), 0700u);
  EXPECT_EQ(modeOf(deviceDir() / "0002.json"), 0600u);  // completed and saved at load
  EXPECT_EQ(modeOf(deviceDir() / "provider.json"), 0600u);
}

// A save replaces the file in one step: a reader at any moment finds the old file or the new
// one whole, never an empty or cut one that a crash at that moment would leave behind.
TEST_F(DeviceTest, ASavedEquipmentFileIsNeverSeenCut) {
  test::writeFile(deviceDir() / "0001.json", monitorFile(1, "boiler"));
  auto d = start();
  auto e = d->EquipmentById(1);
  std::atomic<bool> done{false};
  std::atomic<int> cut{0}, reads{0};
  // Counts every read, and as cut any read that finds no file or text that does not parse as JSON.
  std::thread reader([&] {
    while (!done) {
      auto text = files::read(deviceDir() / "0001.json");
      ++reads;
      if (!text || !json::parse(*text)) ++cut;
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Each save is large and a different size from the last: i=0 gives 131072 'a's, i=27 gives
    // 131099 'b's. A file rewritten in place would give the reader chances to catch it short.
    e->SetDescription(std::string(128 * 1024 + i, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(d->SaveEquipment(*e));
  }
  done = true;
  reader.join();
  // Without at least one read overlapping the saves, cut == 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(cut.load(), 0);
}

// The names come in byte order, so "unitWB" ('W' is 0x57) sorts before "unit_lua" ('_' is 0x5F).
// The provider flag is set for provider algorithms and clear for storage.
TEST(Algorithms, AllFifteenInByteOrder) {
  auto registry = device::algorithms();
  std::vector<std::string> names;
  for (const auto& t : registry.List()) names.push_back(t.algorithm);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "data_collector", "heater_floor", "monitor", "periodic_poll_monitor",
                       "power_group", "provider_modbus_klv", "provider_modbus_tcp",
                       "provider_mqtt_basic", "provider_mqtt_json", "provider_mqtt_klv",
                       "provider_mqtt_wb", "storage", "unit", "unitWB", "unit_lua"}));
  EXPECT_TRUE(registry.Find("provider_modbus_tcp")->provider);
  EXPECT_FALSE(registry.Find("storage")->provider);
  EXPECT_EQ(registry.Find("provider_mqtt_klv")->description, "mqtt broker for VIVevodoz");
}

}  // namespace
}  // namespace klv
