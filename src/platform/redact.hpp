#pragma once

#include <string>
#include <string_view>

namespace klv {

// What stands in for a credential in a log record.
inline constexpr std::string_view kRedacted = "***";

// Whether a name (a log field, a JSON member, a query key, a header) names a credential:
// password, pw, token, secret, auth, authorization, cookie, api keys and the like, in any case,
// with '-' and '_' alike ("X-Consul-Token", "consul_token", "mqttPassword").
bool isSecretName(std::string_view name);

// The text with every credential it carries replaced by kRedacted:
// - the password of a URL's user information (scheme://user:***@host), or the whole user
//   information when it has no password part (scheme://***@host); DSNs alike;
// - the value after a secret name and "=" or ":" (password=***, pw=***, "token":"***",
//   X-Consul-Token: ***, Authorization: Bearer ***), quoted or not, also inside escaped JSON;
// - the token after "Bearer".
// Applying it twice gives the same text as applying it once.
std::string redactSecrets(std::string_view text);

}  // namespace klv
