// The key prompt that the command's error paths show before they go on or end the run.
#pragma once

namespace bundlezip {

// Prints the press-any-key prompt, then reads one key (see ReadOneKey). Returns the key, or
// -1 when standard input is at its end; it never waits without a terminal or input.
int WaitForKey();

}  // namespace bundlezip
