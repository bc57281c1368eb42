// Program entry of bundlezip: prints the banner, zips every bundle folder of the working
// folder, and says so when there is none. Arguments are not read.
//
// Exit status: 0 after a normal run, 1 when something could not be archived (the fix-up
// pass's fatal errors end the process with 1 themselves).
#include <cstdio>

#include "app/bundle_scan.h"
#include "app/messages.h"
#include "app/run_status.h"
#include "app/stop_signals.h"
#include "app/version.h"

int main() {
  bundlezip::InstallStopHandlers();
  std::printf("bundlezip %s\n\n", bundlezip::kVersion);
  if (bundlezip::ScanForBundles() == 0) std::fputs(bundlezip::kNoBundlesMessage, stdout);
  return bundlezip::RunFailed ? 1 : 0;
}
