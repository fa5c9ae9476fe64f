#pragma once

#include <string>
#include <string_view>

namespace klv {

// What stands in for a credential in a log record.
inline constexpr std::string_view kRedacted = "***";

// Whether a name (a log field, a JSON member, a query key, a header) names a credential: its last
// word is password, pass, pw, pwd, passphrase, secret, token, key, auth, authorization, cookie,
// credentials and the like, in any case and spelling ("X-Consul-Token", "consul_token",
// "mqttPassword", "globalKey", "GLOBALKEY", "password2").
bool isSecretName(std::string_view name);

// The text with every credential it carries replaced by kRedacted:
// - the password of a URL's user information (scheme://user:***@host), or the whole user
//   information when it has no password part (scheme://***@host); DSNs alike, also without a
//   scheme (user:***@tcp(db)) and percent-encoded inside another URL;
// - the value after a secret name and "=" or ":" (password=***, pw=***, "token":"***",
//   X-Consul-Token: ***, Authorization: Bearer ***, password%3D***), quoted or not, also inside
//   escaped JSON; an object or array whole; a cookie header or an authorization header of another
//   scheme to the line's end; a header list's value (["X-Consul-Token","***"]);
// - the "value" of an object whose "name" (or "key") is a secret name or that is marked
//   "secure":true (the variables of equipment);
// - the token after "Bearer".
// An unquoted value ends at a blank, a quote or bracket that closes the text around it, or a
// separator that starts the next item ("&x=", ", "): characters a password may hold do not end it.
std::string redactSecrets(std::string_view text);
// The same in place; a text with nothing to mask is left as it is, without a copy.
void redactSecretsIn(std::string& text);

}  // namespace klv
