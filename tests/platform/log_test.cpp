#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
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
