#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "support/broker.hpp"
#include "support/support.hpp"

namespace klv::test {

// Devices of one site on a broker of their own, each in its directory under a temporary root,
// with every algorithm of the service. The devices stop in TearDown, while what the fixture
// adds (servers the devices talk to) is still there.
class DeviceSite : public ::testing::Test {
 protected:
  DeviceSite() : registry_(device::algorithms()) {
    rt_ = std::make_unique<TestRuntime>(TestRuntime::Options::forDirectory(dir_.str(), registry_));
  }
  void TearDown() override {
    for (auto& d : devices_) {
      d->Stop();
      d->Destroy();
    }
    devices_.clear();
  }

  std::filesystem::path deviceDir(const std::string& id) const { return dir_ / (id + ".globalid"); }
  void file(const std::string& id, const std::string& name, const Json& content) {
    std::filesystem::create_directories((deviceDir(id) / name).parent_path());
    writeFile(deviceDir(id) / name, json::dump(content));
  }
  // The control channel on the site's broker (location "site/", project "p1").
  void channel(const std::string& id) {
    file(id, "provider.json",
         {{"type", "MQTT"},
          {"location", "site/"},
          {"url", broker_.url()},
          {"login", ""},
          {"password", nullptr},
          {"project_id", "p1"}});
  }
  static Json var(const char* name, const char* type, Json value) {
    return Json{{"name", name}, {"type", type}, {"value", std::move(value)}};
  }
  // `id`: a Modbus TCP provider (code mb, key k-mb, index 1) polling 127.0.0.1:`port` and a
  // monitor room (index 2) whose temp reads holding 0 through it.
  void modbusRoom(const std::string& id, int port, const std::string& crontab = "* * * * * *") {
    channel(id);
    file(id, "0001.json",
         {{"code", "mb"},
          {"type", "provider"},
          {"algorithm", "provider_modbus_tcp"},
          {"index", 1},
          {"key", "k-mb"},
          {"variables",
           {{"IP_ADDRESS", var("IP_ADDRESS", "string", "127.0.0.1:" + std::to_string(port))},
            {"CRONTAB", var("CRONTAB", "string", crontab)}}}});
    Json source = {{"type", "PROVIDER"},      {"index", 1},        {"attribute0", "1"},
                   {"attribute1", "holding"}, {"attribute2", "0"}, {"attribute3", "uint16"}};
    file(id, "0002.json",
         {{"code", "room"},
          {"algorithm", "monitor"},
          {"index", 2},
          {"parameters",
           {{{"name", "temp"}, {"channel", 0}, {"enable", true}, {"source", source}}}}});
  }
  // Loads and starts the device, and waits for its control channel.
  device::DevicePtr start(const std::string& id) {
    auto d = device::Device::New(rt_->get(), id, deviceDir(id).string());
    EXPECT_TRUE(d->Init());
    devices_.push_back(d);
    EXPECT_TRUE(eventually([&] { return d->Channel() && d->Channel()->IsConnected(); }));
    return d;
  }

  Broker broker_;
  TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<TestRuntime> rt_;
  std::vector<device::DevicePtr> devices_;
};

}  // namespace klv::test
