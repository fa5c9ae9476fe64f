// A file's category as the file router decides it in one pass over the text, against the
// decision made on the whole tree: any input where they differ is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../support/file_category_reference.hpp"
#include "model/file_router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = fileRouter::FileRouter::CheckType(text);
  auto tree = test::referenceCheckType(text);
  if (!test::sameClassification(fast, tree)) std::abort();
  return 0;
}
