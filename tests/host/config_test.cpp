/*
 * Checks config::Load, which builds the service configuration from built-in defaults, an optional
 * file named by KLV_SECRET_FILE and KLV_ environment variables, and writes notices to the stream
 * it is given. Each test supplies the environment through envOf, so nothing from the real process
 * environment reaches Load. Together the cases fix each field's default, which spelling of a
 * variable is read first, how booleans and empty values are read, which file syntaxes are
 * accepted, and that the environment overrides the file. A failure comes back as a result whose
 * message names the field or variable at fault.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/config_loader.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

// Captures the map by value, so the lookup stays valid after the argument is gone. A name missing
// from the map gives nullopt, which is an unset variable. A present empty string is passed through
// unchanged.
config::Environment envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With no variables and no file, every field keeps its default. The sizes are shifts: 4u << 20 is
// 4,194,304 bytes and 16u << 20 is 16,777,216.
TEST(Config, Defaults) {
  std::ostringstream out;
  auto c = config::Load(envOf({}), out);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->Threads, 5u);
  EXPECT_EQ(c->Directory, "configs");
  EXPECT_TRUE(c->UseLogFile);
  EXPECT_EQ(c->Logs.MaxSize, 1);
  EXPECT_EQ(c->Logs.MaxAge, 100);
  EXPECT_FALSE(c->Debug);
  EXPECT_FALSE(c->Emergency);
  EXPECT_EQ(c->Remote, "");
  EXPECT_EQ(c->Consul.Addr, "");
  EXPECT_EQ(c->Consul.ConnectTimeout, 5);
  EXPECT_EQ(c->Consul.Timeout, 30);
  EXPECT_EQ(c->Consul.ShutdownWait, 10);
  EXPECT_EQ(c->Diagnostics, "127.0.0.1:8090");
  EXPECT_EQ(c->Metrics, "127.0.0.1:9464");
  EXPECT_EQ(c->MaxRequestSize, 4u << 20);
  EXPECT_EQ(c->RequestQueueBytes, 16u << 20);
  EXPECT_EQ(c->FieldThreads, 0u);
  EXPECT_EQ(c->UpdateUrl, "");
  EXPECT_EQ(c->LuaMemoryLimit, 64u);
  EXPECT_FALSE(c->RequireEnciphered);
}

// KLV_Threads and KLV_THREADS carry different values, so the result shows which spelling wins.
// KLV_Remote is empty while KLV_REMOTE is not, so the result also shows that an empty value falls
// through to the next spelling.
TEST(Config, EnvironmentSpellingsAndValues) {
  std::ostringstream out;
  auto c = config::Load(envOf({{"KLV_Threads", "7"},
                               {"KLV_THREADS", "9"},
                               {"KLV_CONSUL_ADDR", "http://consul:8500"},
                               {"KLV_CONSUL_TIMEOUT", "7"},
                               {"KLV_Logs_MaxAge", "3"},
                               {"KLV_USELOGFILE", "False"},
                               {"KLV_DEBUG", "no"},
                               {"KLV_Remote", ""},
                               {"KLV_REMOTE", "sites/a"},
                               {"KLV_MAXREQUESTSIZE", "65536"},
                               {"KLV_FieldThreads", "3"},
                               {"KLV_UPDATEURL", "https://updates.example.org"},
                               {"KLV_LuaMemoryLimit", "8"},
                               {"KLV_REQUIREENCIPHERED", "1"}}),
                        out);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->Threads, 7u);  // the mixed-case spelling is tried first
  EXPECT_EQ(c->Consul.Addr, "http://consul:8500");
  EXPECT_EQ(c->Consul.Timeout, 7);
  EXPECT_EQ(c->Logs.MaxAge, 3);
  EXPECT_FALSE(c->UseLogFile);
  EXPECT_TRUE(c->Debug);            // anything but 0, f, false is true
  EXPECT_EQ(c->Remote, "sites/a");  // an empty value counts as unset
  EXPECT_EQ(c->MaxRequestSize, 65536u);
  EXPECT_EQ(c->FieldThreads, 3u);
  EXPECT_EQ(c->UpdateUrl, "https://updates.example.org");
  EXPECT_EQ(c->LuaMemoryLimit, 8u);
  EXPECT_TRUE(c->RequireEnciphered);
}

// One row of the failure table: the environment to load and a fragment the error message must
// contain.
struct FailCase {
  std::map<std::string, std::string> env;
  const char* message;
};

class ConfigFailure : public ::testing::TestWithParam<FailCase> {};

// Checks only that the fragment occurs somewhere in the message, so the message may carry more
// text around it.
TEST_P(ConfigFailure, ReportsTheField) {
  std::ostringstream out;
  auto c = config::Load(envOf(GetParam().env), out);
  ASSERT_FALSE(c);
  EXPECT_NE(c.message().find(GetParam().message), std::string::npos) << c.message();
}

// Zero threads is reported as blank. A non-number or a negative count is reported by the
// variable's name. A number followed by other text is rejected rather than cut down to its leading
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFailure,
    ::testing::Values(FailCase{{{"KLV_THREADS", "0"}}, "Threads is required, but blank"},
                      FailCase{{{"KLV_THREADS", "many"}}, "KLV_THREADS"},
                      FailCase{{{"KLV_THREADS", "-1"}}, "KLV_THREADS"},
                      FailCase{{{"KLV_LOGS_MAXSIZE", "1.5x"}}, "KLV_LOGS_MAXSIZE"}));

TEST(Config, AnUpdateAddressThatIsNotHttpsDoesNotStopTheService) {
  // The service runs without updates (and says so once it logs); the setting stays as written.
  std::ostringstream out;
  auto c = config::Load(envOf({{"KLV_UPDATEURL", "http://updates.example.org"}}), out);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->UpdateUrl, "http://updates.example.org");
}

struct FileCase {
  const char* name;
  const char* content;
};

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

// The file sets threads to 8 but KLV_THREADS is 3, so the expected 3 shows the environment
// winning. Every other checked field comes only from the file, including the nested consul and
// logs sections.
TEST_P(ConfigFile, ReadsEachSyntaxAndEnvironmentWins) {
  test::TempDir dir;
  std::string path = (dir / GetParam().name).string();
  test::writeFile(path, GetParam().content);
  std::ostringstream out;
  auto c = config::Load(envOf({{"KLV_SECRET_FILE", path}, {"KLV_THREADS", "3"}}), out);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->Threads, 3u);
  EXPECT_EQ(c->Directory, "/srv/devices");
  EXPECT_EQ(c->Consul.Token, "tok");
  EXPECT_EQ(c->Logs.MaxSize, 4);
  EXPECT_FALSE(c->UseLogFile);
  EXPECT_TRUE(c->RequireEnciphered);
}

// Every row holds the same settings. In the JSON and TOML rows the keys come in several casings
// and still apply. The extensionless secret holds JSON and secret.conf holds YAML.
INSTANTIATE_TEST_SUITE_P(
    Syntaxes, ConfigFile,
    ::testing::Values(
        FileCase{"c.yaml",
                 "threads: 8\ndirectory: /srv/devices\nuselogfile: false\nrequireenciphered: "
                 "true\nconsul:\n  token: "
                 "tok\nlogs:\n  maxsize: 4\n"},
        FileCase{"c.toml",
                 "Threads = 8\ndirectory = \"/srv/devices\"\nUseLogFile = false\nRequireEnciphered "
                 "= true\n[Consul]\nToken = "
                 "\"tok\"\n[logs]\nMaxSize = 4\n"},
        FileCase{
            "c.json",
            R"({"THREADS":8,"Directory":"/srv/devices","UseLogFile":false,"requireEnciphered":true,"consul":{"token":"tok"},"Logs":{"MaxSize":4}})"},
        FileCase{
            "secret",
            R"({"Threads":8,"Directory":"/srv/devices","UseLogFile":false,"RequireEnciphered":true,"Consul":{"Token":"tok"},"Logs":{"MaxSize":4}})"},
        FileCase{"secret.conf",
                 "threads: 8\ndirectory: /srv/devices\nuselogfile: false\nrequireenciphered: "
                 "true\nconsul:\n  token: "
                 "tok\nlogs:\n  maxsize: 4\n"}));

// The metrics listener is on unless the file empties its address; the environment can move it.
TEST(Config, MetricsAddressMovesOrTurnsOff) {
  test::TempDir dir;
  std::string path = (dir / "c.json").string();
  test::writeFile(path, R"({"Metrics":""})");
  std::ostringstream out;
  // An empty Metrics in the file does replace the default, unlike an empty environment value, so
  // the listener address ends up empty.
  auto off = config::Load(envOf({{"KLV_SECRET_FILE", path}}), out);
  ASSERT_TRUE(off) << off.message();
  EXPECT_EQ(off->Metrics, "");
  auto moved = config::Load(envOf({{"KLV_METRICS", "0.0.0.0:9100"}}), out);
  ASSERT_TRUE(moved) << moved.message();
  EXPECT_EQ(moved->Metrics, "0.0.0.0:9100");
}

TEST(Config, YamlKeysMatchOnlyInLowerCase) {
  test::TempDir dir;
  std::string path = (dir / "c.yml").string();
  test::writeFile(path, "Directory: /ignored\nthreads: 2\n");
  std::ostringstream out;
  auto c = config::Load(envOf({{"KLV_SECRET_FILE", path}}), out);
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->Directory, "configs");
  EXPECT_EQ(c->Threads, 2u);
}

TEST(Config, MissingFileIsReportedAndSkipped) {
  std::ostringstream out;
  auto c = config::Load(envOf({{"KLV_SECRET_FILE", "/nonexistent/klv.yaml"}, {"KLV_THREADS", "4"}}),
                        out);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Threads, 4u);
  // A missing file is not an error: Load writes exactly one line naming the path to the given
  // stream and goes on with the environment.
  EXPECT_EQ(out.str(), "Failed to find configuration /nonexistent/klv.yaml\n");
}

TEST(Config, MalformedFileFailsTheLoad) {
  test::TempDir dir;
  std::string path = (dir / "c.json").string();
  test::writeFile(path, "{\"Threads\": ");
  std::ostringstream out;
  EXPECT_FALSE(config::Load(envOf({{"KLV_SECRET_FILE", path}}), out));
  // The same path is rewritten with a string where a number belongs. Like the truncated document,
  // this fails the whole load instead of being skipped the way a missing file is.
  test::writeFile(path, R"({"Threads":"five"})");
  EXPECT_FALSE(config::Load(envOf({{"KLV_SECRET_FILE", path}}), out));
}

}  // namespace
}  // namespace klv
