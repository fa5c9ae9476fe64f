/*
 * Tests how requests and replies are read from and written to JSON. request::Decode accepts an
 * object or null and refuses members of the wrong type, while request::Encode and response::Encode
 * write their keys in a fixed order. request::Decrypt turns params into Params, whether they
 * arrive enciphered as a whole or enciphered per equipment in a data member. It takes a callback
 * that lists equipment keys, an option that requires enciphering, and a string that receives the
 * reason for the log. The message of a refusal is the text the table compares against.
 */
#include "rpc/messages.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "rpc/cipher.hpp"

namespace klv {
namespace {

TEST(Request, DecodesObjectsAndRefusesOtherShapes) {
  request::Model r;
  ASSERT_TRUE(request::Decode(
      R"({"id":7,"method":"KLV.Service.Ping","src":"srv","dst":"d1","params":{"exp":1},"extra":[1]})",
      r));
  EXPECT_EQ(r.Id, 7);
  EXPECT_EQ(r.Method, "KLV.Service.Ping");
  EXPECT_EQ(r.Source, "srv");
  EXPECT_EQ(r.Destination, "d1");
  EXPECT_EQ(r.ParamsRaw, Json::parse(R"({"exp":1})"));

  request::Model empty;
  // A literal null is taken as an empty request, and every member keeps its default.
  ASSERT_TRUE(request::Decode("null", empty));
  EXPECT_EQ(empty.Id, 0);
  EXPECT_TRUE(empty.ParamsRaw.is_null());

  request::Model nulls;
  // Members given as null count as absent rather than as a type mismatch.
  ASSERT_TRUE(request::Decode(R"({"id":null,"method":null})", nulls));
  // The refused inputs are: a top level that is not an object, a fractional or string id, a
  // non-string method or src, truncated JSON, and bytes that are not UTF-8.
  for (const char* bad : {"[1,2]", "5", "\"text\"", R"({"id":1.5})", R"({"id":"1"})",
                          R"({"method":1})", R"({"src":{}})", "{", "\xff\xfe"}) {
    request::Model m;
    EXPECT_FALSE(request::Decode(bad, m)) << bad;
  }
  request::Model caseSensitive;
  // Keys are matched case-sensitively, so differently cased keys are ignored like unknown ones and
  // leave the defaults in place.
  ASSERT_TRUE(request::Decode(R"({"ID":5,"Method":"x"})", caseSensitive));
  EXPECT_EQ(caseSensitive.Id, 0);
  EXPECT_EQ(caseSensitive.Method, "");
}

TEST(Request, EncodesInFixedOrder) {
  request::Model r;
  r.Id = 3;
  r.Method = "klv.get.x";
  r.Source = "a";
  r.Destination = "b";
  // params comes after the four header keys and is written as null even when it was never set.
  EXPECT_EQ(request::Encode(r),
            R"({"id":3,"method":"klv.get.x","src":"a","dst":"b","params":null})");
}

TEST(Reply, AlwaysSixKeysWithDefaultResult) {
  request::Model r;
  r.Id = 9;
  r.Method = "KLV.Service.Ping";
  r.Source = "srv1";
  // NewModel puts the request's src into dst, takes the given device id as src and copies Method
  // into info. For the argument 1000, the default result carries exp 61000, which is 60000 more.
  auto reply = response::NewModel(r, "d1", 1000);
  EXPECT_EQ(
      response::Encode(reply),
      R"({"id":9,"info":"KLV.Service.Ping","src":"d1","dst":"srv1","result":{"exp":61000},"error":null})");
  reply.setError(rpc::kBadRequest, "the 'code' field is empty");
  // Result is cleared by hand here, and Encode still writes both the result and error keys, as
  // null where they are empty.
  reply.Result = nullptr;
  EXPECT_EQ(
      response::Encode(reply),
      R"({"id":9,"info":"KLV.Service.Ping","src":"d1","dst":"srv1","result":null,"error":{"code":4000,"message":"the 'code' field is empty"}})");
  // Text that needs escaping is written as the JSON library would.
  reply.Info = "a\"b\\c\n\xff";
  reply.setError(rpc::kExpiry, "exp \"expired\"");
  reply.Result = Json::object({{"k", "v\t"}});
  // The expected text is built with the JSON library itself and in the same key order, so the
  // escaping of quotes, backslashes, control characters and the invalid byte is compared as a
  // whole.
  Json whole = Json::object(
      {{"id", 9},
       {"info", reply.Info},
       {"src", "d1"},
       {"dst", "srv1"},
       {"result", reply.Result},
       {"error", Json::object({{"code", rpc::kExpiry}, {"message", "exp \"expired\""}})}});
  // The dump uses no indent, no ASCII forcing and replace handling, so the invalid 0xff byte in
  // Info becomes a replacement character instead of throwing.
  EXPECT_EQ(response::Encode(reply), whole.dump(-1, ' ', false, Json::error_handler_t::replace));
  reply.setError(rpc::kBadRequest, "the 'code' field is empty");
  auto back = response::Decode(response::Encode(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Error->code, 4000);
  // Decode refuses a top level that is not an object.
  EXPECT_FALSE(response::Decode("[1]"));
}

// Each row of the Decrypt table: make builds a fresh request, requireEnciphered goes in as the
// first option, and refusal holds the expected message.
struct DecryptCase {
  const char* name;
  std::function<request::Model()> make;
  bool requireEnciphered;
  std::string refusal;  // the exact 5001 text; empty: accepted
  // PrintTo makes gtest show only the case name in place of the struct's bytes.
  friend void PrintTo(const DecryptCase& c, std::ostream* os) { *os << c.name; }
};

class Decrypt : public ::testing::TestWithParam<DecryptCase> {};

TEST_P(Decrypt, Cases) {
  request::Model r = GetParam().make();
  std::string why;
  auto st = request::Decrypt(
      r,
      [] {
        // The callback lists 0003 with a real key, 0004 with no key and 0005 with an empty key,
        // which are the three equipment situations the table exercises.
        return std::vector<request::EquipmentKey>{
            {"0003", std::string("eqkey")}, {"0004", std::nullopt}, {"0005", std::string()}};
      },
      {GetParam().requireEnciphered, &why});
  // An accepted status compares as empty text, so one refusal column can hold both outcomes.
  EXPECT_EQ(st ? std::string() : st.message(), GetParam().refusal);
  EXPECT_EQ(why.empty(), static_cast<bool>(st));  // a refusal says why, for the debug log
}

// Sets only Method, ParamsRaw and the device key, and leaving key out gives a device without a key
// of its own.
request::Model withParams(const char* method, Json params,
                          std::optional<std::string> key = std::nullopt) {
  request::Model r;
  r.Method = method;
  r.ParamsRaw = std::move(params);
  r.GlobalKey = std::move(key);
  return r;
}

// Builds the per-equipment form of equipment_code plus data, and with plainExp adds a plain exp of
// 5 beside data so that merging and the strict check can be observed.
Json equipmentForm(const char* code, const std::string& data, bool plainExp = false) {
  Json p = Json::object();
  p["equipment_code"] = code;
  if (plainExp) p["exp"] = 5;
  p["data"] = data;
  return p;
}

// These are the two generic refusals, held as std::string so that they compare like the table's
// other texts.
const std::string kWhole(request::kParamsNotDeciphered);
const std::string kPlain(request::kParamsNotEnciphered);

INSTANTIATE_TEST_SUITE_P(
    Table, Decrypt,
    ::testing::Values(
        DecryptCase{"Plain", [] { return withParams("klv.get.x", Json::parse(R"({"exp":1})")); },
                    false, ""},
        DecryptCase{"WholeEnciphered",
                    [] {
                      // Here params is one base64 string enciphered as a whole under the device
                      // key k.
                      return withParams("klv.get.x",
                                        Json(rpc::KeyEncrypt("k", R"({"exp":1,"code":"0001"})")),
                                        "k");
                    },
                    false, ""},
        DecryptCase{
            "WholeWithoutKey",
            [] { return withParams("klv.get.x", Json(rpc::KeyEncrypt("k", R"({"exp":1})"))); },
            false, kWhole},
        DecryptCase{"WholeWrongKey",
                    [] {
                      // Under another key the text reads as garbage, and it gets the same generic
                      // refusal as a request with no key.
                      return withParams("klv.get.x", Json(rpc::KeyEncrypt("k", R"({"exp":1})")),
                                        "other");
                    },
                    false, kWhole},
        DecryptCase{"WholeNotAnObject",
                    [] { return withParams("klv.get.x", Json(rpc::KeyEncrypt("k", "[1]")), "k"); },
                    false, kWhole},
        DecryptCase{"ShortCipher", [] { return withParams("klv.get.x", Json("c2hvcnQ="), "k"); },
                    false, kWhole},
        DecryptCase{"NotApply",
                    [] {
                      // A per-equipment form is refused unless the method is an Apply command, and
                      // the refusal names the code it was given.
                      return withParams("klv.get.paralarm",
                                        Json::parse(R"({"equipment_code":"0003","data":"x"})"));
                    },
                    false, "error decrypt equipment_code(0003): command not KLV.Apply.*"},
        DecryptCase{"NoData",
                    [] {
                      // The upper-case method passes the Apply check, and so do the lower-case
                      // ones in later rows, so the method is matched without regard to case; the
                      // refusal here comes from the missing data.
                      return withParams("KLV.Apply.ParAlarm",
                                        Json::parse(R"({"equipment_code":"0003"})"));
                    },
                    false, "error decrypt equipment_code(0003): no data field"},
        DecryptCase{"EquipmentKey",
                    [] {
                      // The equipment key, not the device key channelkey, reads data, and with
                      // strict off the plain exp beside data is allowed.
                      return withParams(
                          "klv.apply.paralarm",
                          equipmentForm("0003", rpc::KeyEncrypt("eqkey", R"({"exp":9,"name":"t"})"),
                                        true),
                          "channelkey");
                    },
                    false, ""},
        DecryptCase{"WrongEquipmentKey",
                    [] {
                      // Data enciphered under a key other than eqkey does not read, and it gets
                      // the equipment refusal rather than the generic one.
                      return withParams("klv.apply.paralarm",
                                        equipmentForm("0003", rpc::KeyEncrypt("other", "{}")));
                    },
                    false,
                    "error decrypt equipment_code(0003): data is not an enciphered JSON object"},
        DecryptCase{"NumericCodeAsSent",
                    [] {
                      // A numeric equipment_code is echoed in the refusal as written, 3, and is
                      // not padded to 0003.
                      return withParams("klv.apply.x",
                                        Json::parse(R"({"equipment_code":3,"data":"AAAA"})"), "k");
                    },
                    false,
                    "error decrypt equipment_code(3): data is not an enciphered JSON object"},
        // A device with a key that requires enciphered requests.
        DecryptCase{"StrictPlain",
                    [] { return withParams("klv.set.link", Json::parse(R"({"exp":1})"), "k"); },
                    true, kPlain},
        DecryptCase{"StrictNoParams", [] { return withParams("klv.service.ping", Json(), "k"); },
                    true, kPlain},
        DecryptCase{"StrictArray",
                    [] { return withParams("klv.service.ping", Json::array({1}), "k"); }, true,
                    kPlain},
        DecryptCase{"StrictWhole",
                    [] {
                      // Enciphering the whole under the device key satisfies the strict option.
                      return withParams("klv.set.link", Json(rpc::KeyEncrypt("k", R"({"exp":1})")),
                                        "k");
                    },
                    true, ""},
        DecryptCase{"StrictEquipmentKey",
                    [] {
                      // Per-equipment enciphering satisfies the strict option too, even though the
                      // device key k is not the one that reads it.
                      return withParams(
                          "klv.apply.paralarm",
                          equipmentForm("0003", rpc::KeyEncrypt("eqkey", R"({"exp":9})")), "k");
                    },
                    true, ""},
        DecryptCase{"StrictPlainMemberBesideData",
                    [] {
                      // Even though data itself reads, the plain exp beside it makes a strict
                      // request count as not enciphered.
                      return withParams(
                          "klv.apply.paralarm",
                          equipmentForm("0003", rpc::KeyEncrypt("eqkey", R"({"name":"t"})"), true),
                          "k");
                    },
                    true, kPlain},
        DecryptCase{
            "StrictEquipmentWithoutKey",
            [] {
              // Equipment 0004 is listed without a key, so its data is not read, and the equipment
              // refusal is given before the strict one.
              return withParams("klv.apply.paralarm",
                                equipmentForm("0004", rpc::KeyEncrypt("k", R"({"exp":9})")), "k");
            },
            true, "error decrypt equipment_code(0004): data is not an enciphered JSON object"},
        // Data enciphered with an equipment's empty key is as good as plain.
        DecryptCase{"StrictEquipmentEmptyKey",
                    [] {
                      return withParams("klv.apply.paralarm",
                                        equipmentForm("0005", rpc::KeyEncrypt("", R"({"exp":9})")),
                                        "k");
                    },
                    true, kPlain},
        DecryptCase{"EquipmentEmptyKey",
                    [] {
                      // The same request with strict off is accepted, because the empty key still
                      // deciphers the data.
                      return withParams("klv.apply.paralarm",
                                        equipmentForm("0005", rpc::KeyEncrypt("", R"({"exp":9})")),
                                        "k");
                    },
                    false, ""},
        // Without a key of its own a device has nothing to require.
        DecryptCase{"StrictWithoutDeviceKey",
                    [] { return withParams("klv.get.x", Json::parse(R"({"exp":1})")); }, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// AES-CFB is malleable: a flipped cipher byte flips the same plain byte. Whatever byte of a sniffed
// request is flipped, the refusal must not tell the attacker anything about the plain text.
TEST(Decrypt, AFlippedCipherByteRevealsNothingOfThePlainText) {
  const std::string secret = "Tr0ub4dor&3-correct-horse";
  // Putting a known secret into the plain text lets the check below search every output for any
  // 4-byte run of it.
  const std::string plain = R"({"exp":1700000000000,"password":")" + secret + R"(","code":"0001"})";
  auto check = [&](const std::string& refusal, const std::string& allowed, size_t at,
                   const std::string& why) {
    EXPECT_EQ(refusal, allowed) << "flipped byte " << at;
    // Neither the reply nor the log's detail holds a piece of the secret.
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      ASSERT_EQ(refusal.find(secret.substr(i, 4)), std::string::npos) << refusal;
      ASSERT_EQ(why.find(secret.substr(i, 4)), std::string::npos) << why;
    }
  };
  for (bool equipment : {false, true}) {
    // Each pass enciphers once and then flips one body byte at a time, with the loop starting at
    // 16 so that the vector bytes are left untouched.
    std::string enciphered = rpc::KeyEncrypt("k", plain);
    auto raw = *crypto::base64Decode(enciphered);
    for (size_t at = 16; at < raw.size(); ++at) {
      std::string flipped = raw;
      flipped[at] ^= 0x21;
      std::string text = crypto::base64Encode(flipped);
      // The same body travels either as the whole params or as equipment 0003's data, and the
      // callback lists no equipment keys.
      request::Model r = equipment ? withParams("klv.apply.x", equipmentForm("0003", text), "k")
                                   : withParams("klv.get.x", Json(text), "k");
      std::string why;
      auto st =
          request::Decrypt(r, [] { return std::vector<request::EquipmentKey>{}; }, {false, &why});
      if (st) continue;  // a flip that still reads as an object (say, in a digit of exp)
      // The allowed refusal is fixed text for each form, so the message cannot change with the
      // byte that was flipped.
      check(st.message(),
            equipment ? request::equipmentCodeError("0003", request::kDataNotDeciphered) : kWhole,
            at, why);
    }
  }
}
// Deciphered members are merged over the plain params and data stays in Params, which the
// following checks confirm.
TEST(Decrypt, MergesDecipheredMembersAndKeepsTheKeyUsed) {
  Json p = Json::object();
  p["equipment_code"] = "0003";
  p["exp"] = 5;
  p["data"] = rpc::KeyEncrypt("eqkey", R"({"exp":9,"name":"t"})");
  request::Model r = withParams("klv.apply.paralarm", p, "channelkey");
  ASSERT_TRUE(request::Decrypt(r, [] {
    return std::vector<request::EquipmentKey>{{"0003", std::string("eqkey")}};
  }));
  EXPECT_EQ(r.Params["exp"], 9);  // the deciphered member replaces the plain one
  EXPECT_EQ(r.Params["name"], "t");
  EXPECT_TRUE(r.Params.contains("data"));
  // GlobalKey is replaced by the key that read the data.
  EXPECT_EQ(r.GlobalKey, "eqkey");

  // Params given as an array rather than an object are accepted, and they leave Params empty.
  request::Model array = withParams("klv.get.x", Json::array({1}));
  ASSERT_TRUE(request::Decrypt(array, [] { return std::vector<request::EquipmentKey>{}; }));
  EXPECT_TRUE(array.Params.empty());
}

}  // namespace
}  // namespace klv
