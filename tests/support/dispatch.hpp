#pragma once

#include <string>

#include "device/device.hpp"

namespace klv::test {

// Runs one request through a device's dispatcher as a request worker does, with `exp` a minute
// ahead; the reply is what the worker would encode.
inline response::Model dispatch(device::Device& device, const std::string& method, Json params) {
  int64_t now = device.Runtime().clock.nowMs();
  request::Model req;
  req.Id = 1;
  req.Method = method;
  params["exp"] = now + 60'000;
  req.ParamsRaw = std::move(params);
  auto reply = response::NewModel(req, device.GlobalId(), now);
  device.Processing(req, reply);
  return reply;
}

}  // namespace klv::test
