#include "host/process.hpp"

#include <malloc.h>

namespace klv::host {

void tuneProcess() {
  mallopt(M_ARENA_MAX, 4);
  // Fixed thresholds: buffers of 256 KB and more (large requests and replies) get mappings of
  // their own that go back to the system when freed, and free memory at the top of a heap goes
  // back beyond 1 MB. Left dynamic, glibc raises both after the first large buffer, and a burst
  // of them leaves tens of megabytes in the arenas that even malloc_trim cannot return.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace klv::host
