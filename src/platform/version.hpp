#pragma once

#include <string_view>

namespace klv::version {

// What this build is: the project's version and, after a "+", the number of commits and the
// commit it was built from ("1.0.0+412.g1a2b3c4", with "-dirty" when tracked files had changes),
// or "unknown" when it was not built from a git checkout ("1.0.0+unknown"). The package takes
// this text as its version. Generated at build time into the build tree (cmake/Version.cmake).
std::string_view Text();

}  // namespace klv::version
