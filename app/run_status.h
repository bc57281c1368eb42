// Whether anything asked of this run could not be done without ending it: a file that
// could not be added, an item that was skipped, an archive that could not be written back.
// The run goes on after each, and the program entry turns this into exit status 1.
#pragma once

namespace bundlezip {

inline bool RunFailed = false;

}  // namespace bundlezip
