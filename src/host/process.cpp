#include "host/process.hpp"

#include <malloc.h>

namespace klv::host {

void tuneProcess() { mallopt(M_ARENA_MAX, 4); }

}  // namespace klv::host
