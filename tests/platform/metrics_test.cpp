// The metrics registry: the text it renders (read back by a strict parser), histograms, and
// collectors that their owners unregister while a scrape runs them.
#include "platform/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "support/exposition.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Label values a peer, a configuration or a broker address could bring; each must come back
// exactly as it was, as one series of its own.
TEST(MetricsText, HostileLabelValuesComeBackExactly) {
  const std::vector<std::string> values = {
      "plain",
      "",
      "quote \" inside",
      "back\\slash",
      "trailing backslash\\",
      "line\nfeed",
      "} 1\nklv_fake_total 99",
      "\\n is not a line feed",
      "unicode: температура",
      "comma, and = sign",
  };
  metrics::Registry registry;
  for (size_t i = 0; i < values.size(); ++i)
    registry.counter("klv_things_total", "Things.", {{"globalId", values[i]}}).inc(i + 1);
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  ASSERT_EQ(x.samples.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(x.value("klv_things_total", {{"globalId", values[i]}}), double(i + 1))
        << "value " << i;
  }
  EXPECT_FALSE(x.value("klv_fake_total"));
}

// A device name is a directory name, not always UTF-8: one ill-formed label must not make a
// scraper refuse the whole exposition, so its ill-formed bytes become U+FFFD.
TEST(MetricsText, IllFormedUtf8InALabelBecomesReplacementCharacters) {
  metrics::Registry registry;
  registry.counter("klv_things_total", "Things.", {{"globalId", "boiler\xff\xc3("}}).inc();
  registry.counter("klv_things_total", "Things.", {{"globalId", "k\xc3\xa4lte"}}).inc(2);
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_EQ(x.value("klv_things_total", {{"globalId", "boiler\xEF\xBF\xBD\xEF\xBF\xBD("}}), 1.0);
  EXPECT_EQ(x.value("klv_things_total", {{"globalId", "k\xc3\xa4lte"}}), 2.0);
}

// What cannot be written as valid text is left out, and the rest of the scrape stays valid.
TEST(MetricsText, InvalidNamesAndTypeClashesAreLeftOut) {
  metrics::Registry registry;
  auto c = registry.collect([](metrics::Sink& s) {
    s.gauge("klv_ok", "Fine.", {}, 1);
    s.gauge("klv bad name", "Space.", {}, 1);
    s.gauge("9starts_with_digit", "Digit.", {}, 1);
    s.gauge("klv_bad_label", "Label.", {{"a-b", "x"}}, 1);
    s.gauge("klv_reserved_label", "Label.", {{"__name", "x"}}, 1);
    s.gauge("klv_le_label", "Label.", {{"le", "1"}}, 1);
    s.gauge("klv_twice_label", "Label.", {{"a", "1"}, {"a", "2"}}, 1);
    s.counter("klv_ok", "Same name, other type.", {}, 5);
  });
  registry.counter("klv_ok", "Owned under a gauge's name.").inc(7);
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  // The owned counter came first: the family is a counter, the collected gauge is left out.
  ASSERT_EQ(x.samples.size(), 1u);
  EXPECT_EQ(x.types["klv_ok"], "counter");
  EXPECT_EQ(x.value("klv_ok"), 12);
}

// Several owners writing one series (devices on one broker) give one line with their sum.
TEST(MetricsText, OneSeriesWrittenTwiceAddsUp) {
  metrics::Registry registry;
  auto a = registry.collect([](metrics::Sink& s) {
    s.gauge("klv_up", "Up.", {{"broker", "b:1883"}}, 1);
  });
  auto b = registry.collect([](metrics::Sink& s) {
    s.gauge("klv_up", "Up.", {{"broker", "b:1883"}}, 1);
    s.gauge("klv_up", "Up.", {{"broker", "c:1883"}}, 1);
  });
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_EQ(x.value("klv_up", {{"broker", "b:1883"}}), 2);
  EXPECT_EQ(x.value("klv_up", {{"broker", "c:1883"}}), 1);
  b.reset();
  x = test::parseExposition(registry.render());
  EXPECT_EQ(x.value("klv_up", {{"broker", "b:1883"}}), 1);
  EXPECT_FALSE(x.value("klv_up", {{"broker", "c:1883"}}));
}

TEST(MetricsHistogram, BucketsAreInclusiveCumulativeAndEndInTheCount) {
  metrics::Registry registry;
  auto& h = registry.histogram("klv_took_seconds", "Took.", {{"method", "m"}}, {0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.5, 1.0, 5.0, 100.0, 1e9}) h.observe(v);
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_EQ(x.types["klv_took_seconds"], "histogram");
  EXPECT_EQ(x.value("klv_took_seconds_bucket", {{"le", "0.1"}}), 2);  // on the bound counts
  EXPECT_EQ(x.value("klv_took_seconds_bucket", {{"le", "1"}}), 4);
  EXPECT_EQ(x.value("klv_took_seconds_bucket", {{"le", "10"}}), 5);
  EXPECT_EQ(x.value("klv_took_seconds_bucket", {{"le", "+Inf"}}), 7);
  EXPECT_EQ(x.value("klv_took_seconds_count", {{"method", "m"}}), 7);
  EXPECT_DOUBLE_EQ(*x.value("klv_took_seconds_sum"), 0.05 + 0.1 + 0.5 + 1 + 5 + 100 + 1e9);
}

// Counters and histograms are fed from many threads at once; no increment is lost.
TEST(MetricsConcurrency, IncrementsFromManyThreadsAllCount) {
  metrics::Registry registry;
  auto& c = registry.counter("klv_n_total", "N.");
  auto& h = registry.histogram("klv_h_seconds", "H.", {}, {0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        h.observe(1);
      }
    });
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done) EXPECT_TRUE(test::parseExposition(registry.render()).errors.empty());
  });
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();
  auto x = test::parseExposition(registry.render());
  EXPECT_EQ(x.value("klv_n_total"), 40000);
  EXPECT_EQ(x.value("klv_h_seconds_count"), 40000);
  EXPECT_EQ(x.value("klv_h_seconds_sum"), 40000);
}

// An owner that unregisters while a scrape is inside its collector waits for it: what the
// collector reads is never gone under it. Afterwards the collector never runs again.
TEST(MetricsCollection, ResetWaitsForTheScrapeInsideTheCollector) {
  metrics::Registry registry;
  std::atomic<bool> ownerAlive{true};
  std::atomic<int> runs{0};
  std::latch inside(1), resetting(1);
  auto collection = registry.collect([&](metrics::Sink& s) {
    if (runs++ == 0) {
      inside.count_down();
      resetting.wait();
      std::this_thread::sleep_for(50ms);  // room for a reset that does not wait to go through
    }
    s.gauge("klv_alive", "Alive.", {}, ownerAlive ? 1 : 0);
  });
  std::string text;
  std::thread scrape([&] { text = registry.render(); });
  inside.wait();
  std::thread owner([&] {
    resetting.count_down();
    collection.reset();
    ownerAlive = false;  // the owner's state is gone from here on
  });
  scrape.join();
  owner.join();
  EXPECT_EQ(test::parseExposition(text).value("klv_alive"), 1);
  EXPECT_FALSE(test::parseExposition(registry.render()).value("klv_alive"));
  EXPECT_EQ(runs, 1);
}

// A collector that throws adds nothing; the scrape goes on with the others.
TEST(MetricsCollection, AThrowingCollectorLeavesTheRestOfTheScrape) {
  metrics::Registry registry;
  auto bad = registry.collect([](metrics::Sink&) { throw std::runtime_error("broken"); });
  auto good = registry.collect([](metrics::Sink& s) { s.gauge("klv_fine", "Fine.", {}, 1); });
  auto x = test::parseExposition(registry.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_EQ(x.value("klv_fine"), 1);
}

TEST(MetricsProcess, ReadsThisProcessFromProc) {
  metrics::Registry registry;
  auto c = registry.collect(metrics::processSamples);
  std::latch started(1), stop(1);
  std::thread extra([&] {
    started.count_down();
    stop.wait();
  });
  started.wait();
  auto x = test::parseExposition(registry.render());
  stop.count_down();
  extra.join();
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_GE(x.value("klv_process_threads").value_or(0), 2);
  EXPECT_GE(x.value("klv_process_open_fds").value_or(0), 3);
  EXPECT_GT(x.value("klv_process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(x.value("klv_process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_EQ(x.types["klv_process_cpu_seconds_total"], "counter");
}

}  // namespace
}  // namespace klv
