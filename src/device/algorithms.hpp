#pragma once

#include "model/manager.hpp"

namespace klv::device {

// Every algorithm an equipment can name, in registration order.
manager::Registry algorithms();

}  // namespace klv::device
