// The status-bar program on macOS: the executable of quellmark.app. AppKit is
// part of the system, so unlike on Linux there is no module to load and no
// dependency that can be missing.
#import <AppKit/AppKit.h>
#import <ServiceManagement/ServiceManagement.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/backend.h"
#include "collect/clock.h"
#include "config/home.h"
#include "shell/appkit_toolkit.h"
#include "shell/login_item.h"
#include "shell/quel_shell.h"

// login_item_status reads the service's raw values.
static_assert(SMAppServiceStatusNotRegistered == 0 && SMAppServiceStatusEnabled == 1 &&
              SMAppServiceStatusRequiresApproval == 2 && SMAppServiceStatusNotFound == 3);

namespace {

// In the program's user defaults: the program has had its login item.
NSString* const HAD_LOGIN_ITEM = @"HadLoginItem";

// Two instances would upload the same usage twice. Launch Services starts a
// bundle only once; this catches the executable started by hand.
bool another_instance_runs() {
  NSString* identifier = NSBundle.mainBundle.bundleIdentifier;
  if (identifier == nil) return false;
  for (NSRunningApplication* running in
       [NSRunningApplication runningApplicationsWithBundleIdentifier:identifier]) {
    if (running.processIdentifier != getpid()) return true;
  }
  return false;
}

void start_at_login(const std::filesystem::path& home) {
  SMAppService* service = SMAppService.mainAppService;
  NSUserDefaults* defaults = NSUserDefaults.standardUserDefaults;
  const LoginItemPlan plan = plan_login_item({
      .status = login_item_status(service.status),
      .had_login_item = static_cast<bool>([defaults boolForKey:HAD_LOGIN_ITEM]),
      .installed =
          in_applications_folder(NSBundle.mainBundle.bundlePath.fileSystemRepresentation, home),
  });
  // Not tried again when it fails: the user can still add the program under
  // System Settings, General, Login Items.
  if (plan.register_item) [service registerAndReturnError:nullptr];
  if (plan.remember) [defaults setBool:YES forKey:HAD_LOGIN_ITEM];
}

}  // namespace

int main() {
  @autoreleasepool {
    if (another_instance_runs()) {
      std::fprintf(stderr, "quellmark is already running\n");
      return 0;
    }
    const std::filesystem::path home = home_dir();
    AppKitToolkit toolkit;
    start_at_login(home);
    SystemClock clock;
    QuelShell shell(toolkit, home, clock, DEFAULT_BACKEND);
    toolkit.run();
  }
  return 0;
}
