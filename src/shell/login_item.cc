/*
 * Maps the raw service status to an enum and decides from it and two remembered facts whether to
 * register. It also tests whether a bundle lies below an Applications folder by comparing path
 * components, not string prefixes.
 */
#include "shell/login_item.h"

#include <algorithm>

namespace {

std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  // Turns "/Applications/" into "/Applications": lexically_normal keeps the trailing separator as
  // an empty final name, which parent_path drops.
  return normal.has_filename() ? normal : normal.parent_path();
}

bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = without_trailing_separator(path);
  const std::filesystem::path outer = without_trailing_separator(folder);
  const auto [rest, folder_end] =
      std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
  // Every component of the folder must match and the path needs at least one more, so a folder is
  // not below itself; ".." is already folded away, so "/Applications/../tmp/x" fails.
  return folder_end == outer.end() && rest != inner.end();
}

}  // namespace

LoginItemStatus login_item_status(long raw) {
  switch (raw) {
    case 0:
      return LoginItemStatus::not_registered;
    case 1:
      return LoginItemStatus::enabled;
    case 2:
      return LoginItemStatus::requires_approval;
    default:
      return LoginItemStatus::not_found;
  }
}

LoginItemPlan plan_login_item(const LoginItemFacts& facts) {
  switch (facts.status) {
    case LoginItemStatus::enabled:
    case LoginItemStatus::requires_approval:
      // It exists; whether it runs is the user's call in System Settings.
      return {.register_item = false, .remember = true};
    case LoginItemStatus::not_registered:
      // Not registered although an earlier start had it means the user removed it, so it stays
      // off.
      if (facts.had_login_item || !facts.installed) return {};
      return {.register_item = true, .remember = true};
    case LoginItemStatus::not_found:
      return {};
  }
  return {};
}

bool in_applications_folder(const std::filesystem::path& bundle,
                            const std::filesystem::path& home) {
  return bundle.is_absolute() &&
         (strictly_below(bundle, "/Applications") || strictly_below(bundle, home / "Applications"));
}
