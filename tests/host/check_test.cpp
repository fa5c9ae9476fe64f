// The offline configuration check: a tree of broken files, each reported with its file and
// member path, none stopping the check of the others.
#include "host/check.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "device/algorithms.hpp"
#include "platform/crypto.hpp"
#include "rpc/cipher.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

std::string param(const std::string& body) {
  return R"({"code":"e","algorithm":"monitor","index":1,"parameters":[{"name":"p","channel":0,)" +
         body + "}]}";
}

TEST(Check, ReportsEveryProblemWithItsFileAndPath) {
  test::TempDir dir;
  fs::path d = dir / "d.globalid";
  fs::create_directories(d);
  const std::string machine = "m1";
  std::string key = crypto::hex(crypto::hmacSha256(machine, "d"));
  struct File {
    std::string name;
    std::string text;
    std::string expected;  // the line, without the leading "<dir>/d.globalid/"; empty: clean
  } files[] = {
      {"provider.json", rpc::KeyEncrypt(key, R"({"type":"AMQP","url":"tcp://x:1"})"),
       R"(provider.json: type: unknown provider type: "AMQP")"},
      {"0001.json", "{nope", "0001.json: not JSON: "},
      {"0002.json", R"({"code":"e","index":"two","algorithm":"monitor"})",
       "0002.json: index: expected integer, found text"},
      {"0003.json", R"({"code":"e","index":3,"algorithm":"nope"})",
       "0003.json: algorithm: unknown algorithm nope"},
      {"0004.json", param(R"("alarm":{"levels":"x"})"), "0004.json: parameters[0]: json: "},
      {"0005.json", param(R"("alarm":{"levels":[[1,2,3],[4,5,6]]})"),
       "0005.json: parameters[0].alarm.levels: malformed alarm levels"},
      {"0006.json", param(R"("source":{"type":"PROVIDER","index":3})"),
       "0006.json: parameters[0].source.index: no provider equipment at index 3"},
      {"0007.json",
       R"({"code":"plc","algorithm":"provider_modbus_tcp","index":7,"variables":{"CRONTAB":{"name":"CRONTAB","type":"string","value":"every minute"}}})",
       "0007.json: variables.CRONTAB.value: cron: "},
      {"0008.json", param(R"("source":{"type":"PROVIDER","index":7})"), ""},
      {"0009.json",
       param(
           R"("target":{"value":0,"automation":[{"flowNum":1,"flow":[{"op":"SetVal","arg":1},{"op":"Bogus"},{"op":"WaitByCron","arg":"61 * * * *"}]}]})"),
       R"(0009.json: parameters[0].target.automation[0].flow[1].op: unknown operation "Bogus")"},
      {"0010.json", "[1,2]", "0010.json: expected an object, found array"},
      {"0011.json", param(R"("transform":{"table":[[0,0],[1]],"replace":[["on"]]})"),
       "0011.json: parameters[0].transform.replace: check transform error"},
  };
  std::vector<std::string> expected;
  for (const auto& f : files) {
    test::writeFile(d / f.name, f.text);
    if (!f.expected.empty()) expected.push_back(f.expected);
  }
  expected.push_back("0009.json: parameters[0].target.automation[0].flow[2].arg: cron: ");
  expected.push_back("0011.json: parameters[0].transform.table[1]: a row of two numbers expected");
  // A file that cannot be read and one too large to be configuration.
  fs::create_symlink(d / "missing", d / "0012.json");
  expected.push_back("0012.json: cannot read: ");
  {
    std::ofstream huge(d / "0013.json");
    huge << std::string((16u << 20) + 1, ' ');
  }
  expected.push_back("0013.json: file too large (16777217 bytes)");

  auto registry = device::algorithms();
  auto problems =
      check::Configuration(dir.str(), registry, [&] { return Result<std::string>(machine); });
  std::vector<std::string> got;
  std::string prefix = (d / "").string();
  for (const auto& p : problems) {
    std::string line = p.line();
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    got.push_back(line.substr(prefix.size()));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << got[i];
}

TEST(Check, TheServiceChecksAndStartsNothing) {
  test::TempDir dir;
  fs::create_directories(dir / "d.globalid");
  test::writeFile(dir / "d.globalid" / "0001.json",
                  R"({"code":"e","index":1,"algorithm":"monitor"})");
  auto run = [&](const std::string& args) {
    std::string cmd = std::string(KLV_BINARY) + " -check -directory " + dir.str() + " " + args +
                      " >" + (dir / "out.txt").string() + " 2>/dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(test::readFile(dir / "out.txt"), "");
  test::writeFile(dir / "d.globalid" / "0002.json", "{");
  EXPECT_EQ(run(""), 1);
  EXPECT_NE(test::readFile(dir / "out.txt").find("0002.json: not JSON"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "logfile.log"));
}

}  // namespace
}  // namespace klv
