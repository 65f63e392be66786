#pragma once

#include <filesystem>

// Whether the program registers itself to start at login on macOS, through
// the login-item service of macOS 13 and later. It registers once, at its
// first start from an Applications folder (never from a build tree), and
// never again: a user who turned it off in System Settings keeps it off.

// The service's view of the program's login item (SMAppServiceStatus).
enum class LoginItemStatus { not_registered, enabled, requires_approval, not_found };

// The status for a raw SMAppServiceStatus value; one this program does not
// know counts as not_found, which leaves the login item alone.
LoginItemStatus login_item_status(long raw);

struct LoginItemFacts {
  LoginItemStatus status = LoginItemStatus::not_registered;
  // An earlier start registered the login item or found it registered.
  bool had_login_item = false;
  // The bundle lies in an Applications folder (in_applications_folder).
  bool installed = false;
};

struct LoginItemPlan {
  bool register_item = false;
  // From now on, had_login_item is true.
  bool remember = false;
};

LoginItemPlan plan_login_item(const LoginItemFacts& facts);

// True when `bundle` lies below /Applications or below `home`/Applications.
bool in_applications_folder(const std::filesystem::path& bundle, const std::filesystem::path& home);
