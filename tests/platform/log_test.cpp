#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/files.hpp"
#include "platform/journal.hpp"
#include "platform/log_file.hpp"
#include "platform/redact.hpp"
#include "platform/strings.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

TEST(Logger, ChildFieldsLevelsAndKeyValueLines) {
  auto core = std::make_shared<LogCore>();
  std::ostringstream out;
  core->setSinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto capture = std::make_shared<CaptureSink>();
  core->addObserver(capture);
  Logger root(core);
  Logger dev = root.with("subsystem", "device").with("globalId", "d1");
  Logger queue = dev.with("subsystem", "queue");
  queue.info("start", {{"error", "boom it"}});
  dev.debug("hidden at info level");

  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].field("subsystem"), "queue");  // a child's field replaces its parent's
  EXPECT_EQ(*records[0].field("globalId"), "d1");
  EXPECT_NE(out.str().find("level=info msg=start subsystem=queue globalId=d1 error=\"boom it\""),
            std::string::npos)
      << out.str();

  core->setLevel(LogLevel::debug);
  dev.debug("now shown");
  EXPECT_TRUE(capture->contains(LogLevel::debug, "now shown"));
  Logger silent;
  silent.error("goes nowhere");  // a logger without a core drops records
}

TEST(Redaction, EveryCredentialFormIsMaskedAndOtherTextKept) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // URLs and DSNs with user information.
      {"mqtt: connect tcp://klv:Pa55w0rd@10.0.0.5:1883: refused",
       "mqtt: connect tcp://klv:***@10.0.0.5:1883: refused"},
      {"clickhouse://default:s3cret@db1:9000,db2:9000/klv?dial_timeout=5s",
       "clickhouse://default:***@db1:9000,db2:9000/klv?dial_timeout=5s"},
      {"http://admin:p@ss:w@rd@producer.local/link?id=7",
       "http://admin:***@producer.local/link?id=7"},
      {"https://ghp_0123456789@git.example/x.git", "https://***@git.example/x.git"},
      {"from ws://a:b@h1/x to wss://c:d@h2", "from ws://a:***@h1/x to wss://c:***@h2"},
      {"a://b://c:d@h", "a://b://c:***@h"},
      // Cut by strings::clip inside the user information.
      {"connect tcp://klv:Pa55w0rdPa55w... (300 bytes)", "connect tcp://klv:*** (300 bytes)"},
      {R"({"url":"tcp://u:p\"w@host"})", R"({"url":"tcp://u:***@host"})"},
      // Secret keys in queries, key=value text, JSON and headers.
      {"tcp://db:9000?username=u&password=p4ss&secure=true",
       "tcp://db:9000?username=u&password=***&secure=true"},
      {"retry with pw=abc then", "retry with pw=*** then"},
      {"mqttPassword=x1 PWD=x2 consul_token=x3", "mqttPassword=*** PWD=*** consul_token=***"},
      {R"(password="two words" next)", R"(password="***" next)"},
      {"Authorization: Bearer eyJhbGciOi.J9-x_y", "Authorization: Bearer ***"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
      {"X-Consul-Token: 7f3c9a2e-0b1d", "X-Consul-Token: ***"},
      {R"([["Authorization","Bearer abc.def"]])", R"([["Authorization","***"]])"},
      {R"(message method klv.disk.upload params {"auth":"tok123","files":[{"url":"http://h/u"}]})",
       R"(message method klv.disk.upload params {"auth":"***","files":[{"url":"http://h/u"}]})"},
      {R"({"Consul":{"Addr":"http://c:8500","Token":"abc"},"pwd":42})",
       R"({"Consul":{"Addr":"http://c:8500","Token":"***"},"pwd":***})"},
      {R"({"password":"a\"b","x":1})", R"({"password":"***","x":1})"},
      // A secret name swallowed as another one's value still has its own value masked.
      {"X-Consul-Token: Authorization: Bearer s3cr3t", "X-Consul-Token: *** Bearer ***"},
      {R"("{\"password\":\"p\\\"w\",\"x\":1}")", R"("{\"password\":\"***\",\"x\":1}")"},
      // Texts that carry no credential stay as they are.
      {"start application (q1w2+e3/r4=)", nullptr},
      {"http://127.0.0.1:8500/v1/kv/sites/a/?recurse=true", nullptr},
      {"fatal error getting files lists: No such file or directory", nullptr},
      {"mail operator@example.com about tcp://10.0.0.5:1883", nullptr},
      {"tokens=5 keys=2 monkey=3 bypass=1 passes=2 password=", nullptr},
      {"level=info msg=\"found directory d1.globalid\" globalId=d1", nullptr},
  };
  for (const auto& c : cases) {
    std::string expected = c.out ? c.out : c.in;
    std::string once = redactSecrets(c.in);
    EXPECT_EQ(once, expected) << c.in;
    EXPECT_EQ(redactSecrets(once), once) << c.in;
  }
}

// Credentials in the shapes this service itself carries them (the cipher keys of requests and
// equipment, secure variables, DSNs and header lists) and in every shape a URL, a DSN, a header or
// a JSON text can hold them: none survives, and what follows it is not taken for its end.
TEST(Redaction, KeysVariablesAndCredentialsOfEveryShapeAreMaskedWhole) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The names this service gives its own keys.
      {R"(params {"index":1,"code":"boiler","key":"S3KR1T"})",
       R"(params {"index":1,"code":"boiler","key":"***"})"},
      {R"({"broker":"tcp://b:1883","login":"d1","pwd":"S3KR1T","globalKey":"S3KR1T"})",
       R"({"broker":"tcp://b:1883","login":"d1","pwd":"***","globalKey":"***"})"},
      {"global_key=S3KR1T encryption_key=S3KR1T GLOBALKEY=S3KR1T secret_key=S3KR1T key=S3KR1T",
       "global_key=*** encryption_key=*** GLOBALKEY=*** secret_key=*** key=***"},
      {"userPass=S3KR1T user_pass2=S3KR1T password1=S3KR1T passphrase=S3KR1T",
       "userPass=*** user_pass2=*** password1=*** passphrase=***"},
      // Variables travel as name and value, and a secure one is marked so.
      {R"(params {"code":"dc","variables":[{"name":"encryption_key","value":"S3KR1T"},)"
       R"({"name":"crontab","value":"0 * * * *"}]})",
       R"(params {"code":"dc","variables":[{"name":"encryption_key","value":"***"},)"
       R"({"name":"crontab","value":"0 * * * *"}]})"},
      {R"({"value":"S3KR1T","name":"mqttPassword"})", R"({"value":"***","name":"mqttPassword"})"},
      {R"({"name":"pin","secure":true,"value":1234})",
       R"({"name":"pin","secure":true,"value":***})"},
      {R"({"encryption_key":{"name":"encryption_key","value":"S3KR1T","secure":true},"n":1})",
       R"({"encryption_key":***,"n":1})"},
      // A credential that is an object or an array, also inside escaped JSON text.
      {R"({"token":{"value":"S3KR1T"},"x":1})", R"({"token":***,"x":1})"},
      {R"({"auth":["S3KR1T","S3KR1T"],"x":"]"})", R"({"auth":***,"x":"]"})"},
      {R"("{\"token\":{\"v\":\"a}S3KR1T\"}}")", R"("{\"token\":***}")"},
      {"{\n  \"password\":\n    \"S3KR1T\"\n}", "{\n  \"password\":\n    \"***\"\n}"},
      // Characters a password may hold do not end it early; a real separator does.
      {"?username=u&password=p4(S3KR1T),x;&secure=true", "?username=u&password=***&secure=true"},
      {"pw=a,S3KR1T pw=b;S3KR1T pw=c]S3KR1T pw=d\\S3KR1T pw=e<S3KR1T>",
       "pw=*** pw=*** pw=*** pw=*** pw=***>"},
      {"password=a1, user=x; pw=b2&next=1", "password=***, user=x; pw=***&next=1"},
      // Headers whose value is more than one word, and header lists.
      {"Cookie: lang=en; session=S3KR1T", "Cookie: ***"},
      {R"(Authorization: Digest username="u", response="S3KR1T")", "Authorization: ***"},
      {R"([["X-Consul-Token","S3KR1T"],["Accept","*/*"]])",
       R"([["X-Consul-Token","***"],["Accept","*/*"]])"},
      {R"(retry with Bearer "S3KR1T")", R"(retry with Bearer "***")"},
      // A URL carried percent-encoded inside another one, and a DSN without a scheme.
      {"get "
       "http://h/a?next=http%3A%2F%2Fop%3AS3KR1T%40files.local%2Fx%3Fpassword%3DS3KR1T%26id%3D7",
       "get http://h/a?next=http%3A%2F%2Fop%3A***%40files.local%2Fx%3Fpassword%3D***%26id%3D7"},
      {"dial user:S3KR1T@tcp(10.0.0.5:3306)/klv", "dial user:***@tcp(10.0.0.5:3306)/klv"},
      {"connect mqtt://klv:pa/S3KR1T@broker:1883 refused",
       "connect mqtt://klv:***@broker:1883 refused"},
      {R"(password=ab"S3KR1T next)", "password=*** next"},
      // Nothing to mask.
      {"at 12:30 mail user@example.com; key count=3", nullptr},
  };
  for (const auto& c : cases) {
    std::string expected = c.out ? c.out : c.in;
    std::string once = redactSecrets(c.in);
    EXPECT_EQ(once, expected) << c.in;
    EXPECT_EQ(redactSecrets(once), once) << c.in;
  }
}

// The core masks every record before any sink or observer sees it, whoever logged it.
TEST(Redaction, TheCoreMasksMessagesAndFieldsForEverySinkAndObserver) {
  auto core = std::make_shared<LogCore>();
  std::ostringstream out;
  core->setSinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto capture = std::make_shared<CaptureSink>();
  core->addObserver(capture);
  Logger log = Logger(core).with("url", "tcp://user:hunter2@broker:1883");
  log.error("error connect to mqtt: mqtt: connect tcp://user:hunter2@broker:1883: refused",
            {{"password", "hunter2"}, {"X-Consul-Token", "hunter2"}, {"error", "pw=hunter2"}});
  EXPECT_EQ(out.str().find("hunter2"), std::string::npos) << out.str();
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "error connect to mqtt: mqtt: connect tcp://user:***@broker:1883: refused");
  EXPECT_EQ(*records[0].field("url"), "tcp://user:***@broker:1883");
  EXPECT_EQ(*records[0].field("password"), "***");
  EXPECT_EQ(*records[0].field("X-Consul-Token"), "***");
  EXPECT_EQ(*records[0].field("error"), "pw=***");
}

TEST(RotatingFile, RotatesCompressesAndRemovesOldFiles) {
  test::TempDir dir;
  // A rotated file far older than the age limit, and one that is recent.
  test::writeFile(dir / "logfile-2001-01-01T00-00-00.000.log.gz", "old");
  test::writeFile(dir / "logfile-2099-01-01T00-00-00.000.log.gz", "future");
  RotatingGzipFileSink::Options o;
  o.path = dir / "logfile.log";
  o.maxSizeBytes = 1000;
  o.maxAgeDays = 10;
  auto sink = RotatingGzipFileSink::open(o);
  ASSERT_TRUE(sink);
  auto core = std::make_shared<LogCore>();
  core->setSinks({*sink});
  Logger log(core);
  for (int i = 0; i < 40; ++i) log.info(std::string(60, 'x'));
  ASSERT_TRUE((*sink)->close());

  int gz = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".log.gz")) ++gz;
    EXPECT_NE(name, "logfile-2001-01-01T00-00-00.000.log.gz");
  }
  EXPECT_GE(gz, 2);  // the future one plus at least one rotation
  EXPECT_TRUE(fs::exists(dir / "logfile-2099-01-01T00-00-00.000.log.gz"));
  EXPECT_LE(fs::file_size(dir / "logfile.log"), 1000u);
}

// A core writing each record to a journal stream and to a log file, both read back as text.
class JournalForm : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = ::open((dir_ / "journal").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(journal_, 0);
    RotatingGzipFileSink::Options o;
    o.path = dir_ / "logfile.log";
    auto file = RotatingGzipFileSink::open(o);
    ASSERT_TRUE(file);
    file_ = *file;
    core_->setSinks({journalSink(journal_), file_});
  }
  void TearDown() override {
    if (journal_ >= 0) ::close(journal_);
  }
  // Closes both outputs and gives the journal's text and the file's.
  std::pair<std::string, std::string> written() {
    EXPECT_TRUE(file_->close());
    ::close(journal_);
    journal_ = -1;
    return {test::readFile(dir_ / "journal"), test::readFile(dir_ / "logfile.log")};
  }

  test::TempDir dir_;
  int journal_ = -1;
  std::shared_ptr<RotatingGzipFileSink> file_;
  std::shared_ptr<LogCore> core_ = std::make_shared<LogCore>();
};

// Under systemd the console carries each record with its priority and no time (the journal
// stamps it), while the log file keeps its own form.
TEST_F(JournalForm, PriorityPrefixWithoutTimeAndTheFileUnchanged) {
  core_->setLevel(LogLevel::trace);
  Logger log = Logger(core_).with("globalId", "d1");

  struct Case {
    LogLevel level;
    const char* prefix;
  };
  const Case cases[] = {{LogLevel::fatal, "<2>"}, {LogLevel::error, "<3>"},
                        {LogLevel::warn, "<4>"},  {LogLevel::info, "<6>"},
                        {LogLevel::debug, "<7>"}, {LogLevel::trace, "<7>"}};
  for (const auto& c : cases) log.log(c.level, "boiler\nstarted");
  auto [journalText, fileText] = written();
  auto journalLines = strings::split(journalText, '\n');
  auto fileLines = strings::split(fileText, '\n');
  ASSERT_EQ(journalLines.size(), std::size(cases) + 1);  // one line a record, nothing mixed
  ASSERT_EQ(fileLines.size(), std::size(cases) + 1);
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*)$)");
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string text =
        fmt::format(R"(level={} msg="boiler\nstarted" globalId=d1)", levelName(cases[i].level));
    EXPECT_EQ(journalLines[i], cases[i].prefix + text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fileLines[i], m, stamped)) << fileLines[i];
    EXPECT_EQ(m[1].str(), text);
  }
}

// Text a peer controls (a message, a value, even a key) never forges a second journal entry with a
// priority of its own: the journal ends a line at a newline and at a NUL. Control characters
// reach neither the journal nor the file raw.
TEST_F(JournalForm, ControlCharactersCannotForgeAnEntry) {
  using namespace std::string_literals;
  Logger log(core_);
  log.info("reply\0<0>forged\x1b[2J"s, {{"value", "a\0<2>b\x7f\x01"s}, {"k\n<0>ey", "v"}});
  auto [journalText, fileText] = written();
  EXPECT_EQ(journalText.find('\0'), std::string::npos);
  EXPECT_EQ(journalText.rfind("<6>", 0), 0u);
  EXPECT_NE(journalText.find(R"(msg="reply\x00<0>forged\x1b[2J" value="a\x00<2>b\x7f\x01")"),
            std::string::npos)
      << journalText;
  for (const std::string& text : {journalText, fileText}) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(std::none_of(text.begin(), text.end() - 1, [](char c) {
      return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    })) << text;
  }
}

TEST(JournalStream, OnlyTheStreamThatJournalStreamNamesIsTheJournal) {
  test::TempDir dir;
  test::writeFile(dir / "a", "");
  test::writeFile(dir / "b", "");
  int a = ::open((dir / "a").c_str(), O_RDONLY);
  int b = ::open((dir / "b").c_str(), O_RDONLY);
  struct stat st {};
  ASSERT_EQ(::fstat(a, &st), 0);
  std::string dev = std::to_string(st.st_dev);
  std::string ino = std::to_string(st.st_ino);
  struct Case {
    int fd;
    std::string value;
    bool journal;
  };
  const Case cases[] = {
      {a, dev + ":" + ino, true},
      {b, dev + ":" + ino, false},
      {a, ino + ":" + dev, false},
      {a, dev + ":" + ino + "x", false},
      {a, dev + ":" + ino + ":1", false},
      {a, ":" + ino, false},
      {a, dev + ":", false},
      {a, "", false},
      {a, "-1:-1", false},
      {-1, dev + ":" + ino, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJournalStream(c.fd, c.value), c.journal) << c.value;
  ::close(a);
  ::close(b);
}

TEST(LogFiles, ListsOnlyRegularFilesEndingInLog) {
  test::TempDir dir;
  auto previous = fs::current_path();
  test::writeFile(dir / "logfile.log", "a");
  test::writeFile(dir / "a.LOG", "a");
  test::writeFile(dir / "old.log.gz", "a");
  fs::create_directory(dir / "x.log");
  fs::current_path(dir.path());
  auto list = logFiles(Logger());
  fs::current_path(previous);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "logfile.log");
  EXPECT_EQ(fs::path(list[0].path), fs::canonical(dir.path()));
}

}  // namespace
}  // namespace klv
