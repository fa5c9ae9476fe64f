/*
 * Tests FileRouter against a temporary configs directory. CheckType's content classification is
 * compared with the expected category and with a reference classifier. A router rooted at
 * configs/dev.globalid is then driven through shared transform tables under configs/transforms,
 * device files that shadow them, refused names, the category listing with size and digest, and the
 * debug switch tied to debug.json.
 */
#include "model/file_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.hpp"
#include "support/file_category_reference.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

// One classification case: raw file text and the category CheckType must give it.
struct CategoryCase {
  const char* content;
  fileRouter::Category category;
};

class CheckType : public ::testing::TestWithParam<CategoryCase> {};

// The category comes from one pass over the text, without the file's tree; it must be the one
// the tree gives (exact member names first, then without case; of repeated names the last).
TEST_P(CheckType, ClassifiesByContent) {
  auto found = fileRouter::FileRouter::CheckType(GetParam().content);
  EXPECT_EQ(found.category, GetParam().category);
  // Beyond the category, the whole result must equal the reference's, so matching the category
  // alone does not pass.
  EXPECT_TRUE(test::sameClassification(found, test::referenceCheckType(GetParam().content)));
}

// The cases pin these rules. Transform needs a non-empty dst_essence and an array of numeric rows;
// otherwise the object is additional storage. Registers must be an array, even an empty one, of
// objects whose known keys have valid types: addr 1.0 passes, addr 18446744073709551615 and
// read_time 1.5 fail, and unknown keys and null elements are ignored. An exact key beats a
// case-insensitive one, a later duplicate beats an earlier one, and nested keys count for nothing.
// A non-object, or text that is not one JSON value, is other.
INSTANTIATE_TEST_SUITE_P(
    Contents, CheckType,
    ::testing::Values(
        CategoryCase{R"({"src_essence":"a","dst_essence":"b","transform":[[0,0],[1,2]]})",
                     fileRouter::Category::transform},
        CategoryCase{R"({"src_essence":"a","dst_essence":"","transform":[[0,0]]})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"src_essence":"a","dst_essence":"b","transform":null})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"src_essence":"a","dst_essence":"b","transform":[["x"]]})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{
            R"({"registers":[{"pid":"t","type":"holding","addr":1,"format":"int16","scale":0.1,"read_time":5,"byteorder":"ABCD"}]})",
            fileRouter::Category::modbus},
        CategoryCase{R"({"registers":[]})", fileRouter::Category::modbus},
        CategoryCase{R"({"registers":null})", fileRouter::Category::additionalStorage},
        CategoryCase{R"({"any":"object"})", fileRouter::Category::additionalStorage},
        CategoryCase{R"([1,2])", fileRouter::Category::other},
        CategoryCase{"plain text", fileRouter::Category::other},
        CategoryCase{R"({"SRC_essence":"a","Dst_Essence":"b","TRANSFORM":[[1,2.5]]})",
                     fileRouter::Category::transform},
        CategoryCase{R"({"src_essence":"a","dst_essence":"b","Transform":[[1]],"transform":null})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{
            R"({"src_essence":"a","dst_essence":"b","transform":[["x"]],"transform":[[1]]})",
            fileRouter::Category::transform},
        CategoryCase{R"({"src_essence":"a","dst_essence":"b","transform":[[1],{"x":[[2]]}]})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"registers":[null,{"addr":1.0,"Addr":"x","scale":-2,"pid":null}]})",
                     fileRouter::Category::modbus},
        CategoryCase{R"({"registers":[{"ADDR":"x"}]})", fileRouter::Category::additionalStorage},
        CategoryCase{R"({"registers":[{"addr":18446744073709551615}]})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"registers":[{"read_time":1.5}]})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"registers":[[]],"x":{"registers":[]}})",
                     fileRouter::Category::additionalStorage},
        CategoryCase{R"({"a":[{"registers":[1]}],"registers":[{"extra":{"addr":"x"}}]})",
                     fileRouter::Category::modbus},
        CategoryCase{R"({"a":1} x)", fileRouter::Category::other}));

class FileRouterTest : public ::testing::Test {
 protected:
  // dir_ is declared before rt_, so the temporary path exists when options() runs inside rt_'s
  // initialiser. The device directory is created only afterwards, before any router is built.
  FileRouterTest() : rt_(options()) { fs::create_directories(configs() / "dev.globalid"); }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = configs().string();
    return o;
  }
  fs::path configs() const { return dir_.path() / "configs"; }
  // Each call builds a separate router rooted at the device directory, logging through the
  // runtime's log.
  std::unique_ptr<fileRouter::FileRouter> router() {
    return std::make_unique<fileRouter::FileRouter>(*rt_, (configs() / "dev.globalid").string(),
                                                    rt_->log);
  }

  test::TempDir dir_;
  test::TestRuntime rt_;
};

TEST_F(FileRouterTest, LookupsByTypeAndShadowingOfSharedTables) {
  const char* table =
      R"({"src_essence":"$B_NUMBER","dst_essence":"$B_TEMPERATURE","transform":[[0,0],[10,100]]})";
  test::writeFile(configs() / "transforms" / "ntc.json", table);
  auto r = router();
  // Building the router creates the files subdirectory, which is where FileSave writes.
  EXPECT_TRUE(fs::is_directory(configs() / "dev.globalid" / "files"));
  ASSERT_TRUE(r->TableByName("ntc.json"));
  // Tables are listed under their dst_essence, here $B_TEMPERATURE. A type that no table yields
  // gives an empty list.
  EXPECT_EQ(r->TransformList("$B_TEMPERATURE"), std::vector<std::string>{"ntc.json"});
  EXPECT_TRUE(r->TransformList("$B_RELAY").empty());

  // A device file of the same name replaces the shared one until it is deleted.
  ASSERT_TRUE(r->FileSave("ntc.json", R"({"note":"mine"})"));
  // The device copy holds no transform, so while it shadows the shared file there is no table
  // under that name.
  EXPECT_FALSE(r->TableByName("ntc.json"));
  EXPECT_TRUE(r->FileDelete("ntc.json"));
  EXPECT_FALSE(fs::exists(configs() / "dev.globalid" / "files" / "ntc.json"));
  EXPECT_TRUE(fs::exists(configs() / "transforms" / "ntc.json"));
  EXPECT_TRUE(r->TableByName("ntc.json"));

  // A four-digit name is read as additional storage for that index: 0003.json serves index 3, and
  // nothing serves index 4.
  ASSERT_TRUE(r->FileSave("0003.json", R"({"installed":"2026"})"));
  auto data = r->AdditionalStorageByIndex(3);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["installed"], "2026");
  EXPECT_FALSE(r->AdditionalStorageByIndex(4));
}

TEST_F(FileRouterTest, RefusesNamesOutsideItsDirectory) {
  auto r = router();
  for (const char* name : {"../0001.json", "..", ".", "", "a/b", "/tmp/x"}) {
    EXPECT_FALSE(r->FileSave(name, "x")) << name;
  }
  EXPECT_FALSE(fs::exists(configs() / "dev.globalid" / "0001.json"));
}

TEST_F(FileRouterTest, ListsByCategoryWithSizeAndDigest) {
  auto r = router();
  ASSERT_TRUE(r->FileSave("notes.txt", "hello"));
  // Written straight into the device directory rather than files/. The upper-case extension still
  // lists, lower-cased, as equipment, while provider.json does not count there.
  test::writeFile(configs() / "dev.globalid" / "0007.JSON", "{}");
  test::writeFile(configs() / "dev.globalid" / "provider.json", "{}");
  auto list = r->FileList();
  const auto& other = list.categories.at("other");
  auto it =
      std::find_if(other.begin(), other.end(), [](const auto& i) { return i.name == "notes.txt"; });
  ASSERT_NE(it, other.end());
  EXPECT_EQ(it->size, 5);
  // The digest is the base64 of the raw MD5 bytes of the content, and size is its byte count, 5
  // for hello.
  EXPECT_EQ(it->md5, crypto::base64Encode(crypto::md5("hello")));
  const auto& equipment = list.categories.at("equipment*");
  ASSERT_EQ(equipment.size(), 1u);
  EXPECT_EQ(equipment[0].name, "0007.json");
  for (const char* c : {"equipment*", "transform", "modbus", "other", "additional_storage"})
    EXPECT_TRUE(list.toJson().contains(c)) << c;
  EXPECT_TRUE(list.toJson()["transform"]["free"].is_null());
}

TEST_F(FileRouterTest, DebugFileSwitchesDebugLogging) {
  std::vector<bool> switched;
  // The switch reports true when debug.json is saved and false when it is deleted. It is cleared
  // at the end so the runtime keeps no lambda bound to this test's local vector.
  rt_->debugSwitch = [&](bool on) { switched.push_back(on); };
  auto r = router();
  ASSERT_TRUE(r->FileSave("debug.json", "{}"));
  ASSERT_TRUE(r->FileDelete("debug.json"));
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
  rt_->debugSwitch = nullptr;
}

}  // namespace
}  // namespace klv
