#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/result.hpp"

namespace klv::rpc {

// The topic a reply goes to: "/" + src + "/resp" (or another leaf), where src is the requester's
// own path (its location and globalId, as devices name themselves in their requests). It is made
// only from a src whose levels are all text: at most kMaxSource bytes, no empty level (so no
// leading, trailing or doubled "/"), no "." or ".." level, no wildcard ("+", "#"), valid UTF-8
// without NUL, other control characters or non-characters. So a reply lands under the path its
// requester named and nowhere else: not on a topic that a NUL cuts short, nor on one a wildcard or
// a relative level would reach.
class ReplyTopic {
 public:
  static constexpr size_t kMaxSource = 1024;

  // The error says which rule `src` breaks, without quoting it. `leaf` names the answer: "resp"
  // for a reply, "link" for the answer to a project link.
  static Result<ReplyTopic> For(std::string_view src, std::string_view leaf = "resp");

  const std::string& str() const { return topic_; }

 private:
  explicit ReplyTopic(std::string topic) : topic_(std::move(topic)) {}
  std::string topic_;
};

// The srcs of requests that could not be answered, kept so that each is logged once. At most
// kCapacity are kept (as hashes); the oldest is forgotten first, so a client that sends ever new
// ones costs no more memory and is logged like any other bad request, once per request.
class RefusedSources {
 public:
  static constexpr size_t kCapacity = 1024;

  // True the first time `src` is seen while it is remembered.
  bool first(std::string_view src);

 private:
  std::mutex mu_;
  std::unordered_set<uint64_t> seen_;
  std::deque<uint64_t> order_;
};

}  // namespace klv::rpc
