// Where the application's data files (web/ and models/) live.
#pragma once

#include <string>

namespace talvern {

// The resource base: the directory that holds web/ and models/.
// Run from a build tree (build/talvern, build/talvern-cli, build/test_*), it is
// the parent of the directory holding the executable: the source tree root.
// An installed build (<prefix>/bin/talvern) uses <prefix>/share/talvern.
std::string resource_base_dir();

}  // namespace talvern
