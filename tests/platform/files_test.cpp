// Files of a directory reached by name relative to it: links planted inside are never followed,
// and a rewrite is one step.
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Dir, LinksPlantedInsideAreNeverFollowed) {
  test::TempDir t;
  test::writeFile(t / "secret", "keep");
  fs::create_directories(t / "elsewhere");
  fs::create_directories(t / "store");
  fs::create_symlink(t / "secret", t / "store" / "link.json");
  fs::create_symlink(t / "elsewhere", t / "store" / "sub");
  fs::create_symlink(t / "store", t / "store-link");
  ASSERT_EQ(::mkfifo((t / "store" / "fifo").c_str(), 0600), 0);
  test::writeFile(t / "store" / "plain.txt", "p");

  auto store = files::Dir::open(t / "store");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->read("link.json"));  // not /etc/hostname's bytes
  EXPECT_FALSE(store->read("sub"));
  EXPECT_FALSE(store->read("fifo"));  // refused at once, not waited on
  EXPECT_EQ(*store->read("plain.txt"), "p");
  EXPECT_FALSE(store->sub("sub"));
  EXPECT_FALSE(files::Dir::open(t / "store-link", false));

  auto entries = store->list();
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    EXPECT_EQ(e.regular, e.name == "plain.txt") << e.name;
    EXPECT_FALSE(e.directory) << e.name;
  }

  // Writing a linked name replaces the link; what it pointed at stays as it was.
  ASSERT_TRUE(store->writeAtomic("link.json", "new", 0600));
  ASSERT_TRUE(store->writeAtomic("sub", "new", 0600));
  EXPECT_EQ(test::readFile(t / "secret"), "keep");
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
  EXPECT_EQ(test::readFile(t / "store" / "link.json"), "new");
  EXPECT_FALSE(fs::is_symlink(t / "store" / "sub"));

  ASSERT_TRUE(store->remove("plain.txt"));
  EXPECT_FALSE(fs::exists(t / "store" / "plain.txt"));
  for (const char* name : {"", ".", "..", "../secret", "a/b"}) {
    EXPECT_FALSE(store->read(name)) << name;
    EXPECT_FALSE(store->writeAtomic(name, "x", 0600)) << name;
    EXPECT_FALSE(store->remove(name)) << name;
  }
  EXPECT_EQ(test::readFile(t / "secret"), "keep");
}

// A reader at any moment finds the old content or the new one whole, never a cut file; the new
// file has the mode asked for and nothing is left beside it.
TEST(Dir, ARewriteIsNeverSeenHalfDone) {
  test::TempDir t;
  auto dir = files::Dir::open(t.path());
  ASSERT_TRUE(dir);
  const size_t size = 256 * 1024;
  ASSERT_TRUE(dir->writeAtomic("f", std::string(size, 'a'), 0600));
  std::atomic<bool> done{false};
  std::atomic<int> cut{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read(t / "f");
      ++reads;
      if (!text || text->size() != size ||
          text->find_first_not_of(text->empty() ? 'a' : text->front()) != std::string::npos)
        ++cut;
    }
  });
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(dir->writeAtomic("f", std::string(size, i % 2 ? 'a' : 'b'), 0600));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(cut.load(), 0);
  EXPECT_EQ(modeOf(t / "f"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace klv
