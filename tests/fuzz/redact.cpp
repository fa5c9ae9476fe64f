// Log text from anywhere (peers, scripts, requests) through the redaction every record passes.
// Properties: the text never grows beyond what the masks add, and a credential planted between
// any two pieces of text, in each form a log line may carry it, never survives.
#include "platform/redact.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = redactSecrets(in);
  // A mask stands for a credential after a separator of at least one byte.
  if (once.size() > in.size() + (in.size() / 2 + 1) * kRedacted.size()) std::abort();

  auto split = in.find('\0');
  std::string_view before = in.substr(0, split);
  std::string_view after =
      split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  constexpr std::string_view secret = "Zq9SECRETx7";
  for (std::string_view form : {
           "tcp://user:Zq9SECRETx7@host:1883",
           "clickhouse://Zq9SECRETx7@db:9000/x",
           "mqtt://u:p/Zq9SECRETx7@h",
           "http%3A%2F%2Fu%3AZq9SECRETx7%40h",
           "u:Zq9SECRETx7@tcp(h:3306)/db",
           "password=Zq9SECRETx7",
           "pw=Zq9SECRETx7",
           "password=p(Zq9SECRETx7),x;",
           "pw=a,Zq9SECRETx7",
           "password=a\"Zq9SECRETx7",
           "password%3DZq9SECRETx7",
           "encryption_key=Zq9SECRETx7",
           "\"token\":\"Zq9SECRETx7\"",
           "{\"key\":\"Zq9SECRETx7\"}",
           "\"globalKey\":\"Zq9SECRETx7\"",
           "\"token\":{\"v\":[\"Zq9SECRETx7\"]}",
           "{\"name\":\"encryption_key\",\"value\":\"Zq9SECRETx7\"}",
           "{\"value\":\"Zq9SECRETx7\",\"name\":\"password\"}",
           "{\"secure\":true,\"value\":\"Zq9SECRETx7\"}",
           "Authorization: Bearer Zq9SECRETx7",
           "Authorization: Digest u=\"a\", response=\"Zq9SECRETx7\"",
           "Bearer \"Zq9SECRETx7\"",
           "X-Consul-Token: Zq9SECRETx7",
           "[\"X-Consul-Token\",\"Zq9SECRETx7\"]",
           "Cookie: a=b; s=Zq9SECRETx7",
       }) {
    std::string text = std::string(before) + " " + std::string(form) + " " + std::string(after);
    std::string out = redactSecrets(text);
    // The planted one is gone, unless the surrounding text held the same characters itself.
    size_t mine = text.find(secret);
    size_t left = 0;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1))
      ++left;
    size_t given = 0;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
      ++given;
    if (mine != std::string::npos && left >= given) std::abort();
  }
  return 0;
}
