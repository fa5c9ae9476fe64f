#pragma once

namespace klv::host {

// Process-wide settings made once at the start of main: at most four malloc arenas, so that the
// many threads that decode and deliver do not each keep a heap of their own (measured: about a
// fifth of the memory of a thousand devices); large buffers in mappings of their own, so that a
// burst of large requests leaves nothing behind.
void tuneProcess();

}  // namespace klv::host
