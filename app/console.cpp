// The press-any-key prompt.
#include "app/console.h"

#include <cstdio>

#include "app/messages.h"
#include "app/platform.h"

namespace bundlezip {

int WaitForKey() {
  std::fputs(kKeyPrompt, stdout);
  std::fflush(stdout);
  return ReadOneKey();
}

}  // namespace bundlezip
