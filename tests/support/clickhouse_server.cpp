#include "support/clickhouse_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/http_client.hpp"
#include "support/broker.hpp"

namespace klv::test {

namespace {

const char* kBinary = "/usr/sbin/clickhouse-server";

}  // namespace

bool ClickHouseServer::available() {
  return ::access(kBinary, X_OK) == 0;
}

ClickHouseServer::ClickHouseServer() {
  if (!available()) {
    failure_ = kMissing;
    return;
  }
  httpPort_ = freePort();
  nativePort_ = freePort();
  while (nativePort_ == httpPort_) nativePort_ = freePort();
  std::string d = dir_.str();
  writeFile(dir_ / "config.xml",
            "<?xml version=\"1.0\"?>\n<yandex>\n"
            "  <logger><level>warning</level><log>" +
                d + "/server.log</log><errorlog>" + d +
                "/error.log</errorlog><console>0</console></logger>\n"
                "  <http_port>" +
                std::to_string(httpPort_) +
                "</http_port>\n"
                "  <tcp_port>" +
                std::to_string(nativePort_) +
                "</tcp_port>\n"
                "  <listen_host>127.0.0.1</listen_host>\n"
                "  <path>" +
                d + "/data/</path>\n  <tmp_path>" + d +
                "/tmp/</tmp_path>\n"
                "  <user_files_path>" +
                d +
                "/user_files/</user_files_path>\n"
                "  <format_schema_path>" +
                d +
                "/format_schemas/</format_schema_path>\n"
                "  <users_config>" +
                d +
                "/users.xml</users_config>\n"
                "  <default_profile>default</default_profile>\n"
                "  <default_database>default</default_database>\n"
                "  <mark_cache_size>5368709</mark_cache_size>\n"
                "  <timezone>UTC</timezone>\n</yandex>\n");
  writeFile(dir_ / "users.xml",
            "<?xml version=\"1.0\"?>\n<yandex>\n  <profiles><default></default></profiles>\n"
            "  <users>\n"
            "    <default><password></password><networks><ip>127.0.0.1</ip></networks>"
            "<profile>default</profile><quota>default</quota></default>\n"
            "    <tester><password>s3cret</password><networks><ip>127.0.0.1</ip></networks>"
            "<profile>default</profile><quota>default</quota></tester>\n"
            "  </users>\n  <quotas><default></default></quotas>\n</yandex>\n");
  std::string config = (dir_ / "config.xml").string();
  std::string out = (dir_ / "stdout.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    freopen(out.c_str(), "a", stdout);
    freopen(out.c_str(), "a", stderr);
    std::string arg = "--config-file=" + config;
    execl(kBinary, "clickhouse-server", arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  HttpClient http;
  HttpRequest ping;
  ping.url = httpUrl() + "/ping";
  ping.timeout = std::chrono::seconds(1);
  for (int i = 0; i < 300; ++i) {
    auto answer = http.send(ping);
    if (answer && answer->status == 200) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  failure_ = "clickhouse-server did not start: " + readFile(dir_ / "stdout.log") +
             readFile(dir_ / "error.log");
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

ClickHouseServer::~ClickHouseServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace klv::test
