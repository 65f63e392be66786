/*
 * Table-driven checks of the raw status mapping, of the registration plan for each combination
 * that matters, and of which bundle paths count as inside an Applications folder.
 */
#include "shell/login_item.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginItem, RawServiceStatusesMapByValueAndUnknownOnesLeaveTheItemAlone) {
  EXPECT_EQ(login_item_status(0), LoginItemStatus::not_registered);
  EXPECT_EQ(login_item_status(1), LoginItemStatus::enabled);
  EXPECT_EQ(login_item_status(2), LoginItemStatus::requires_approval);
  // Values past the three known ones, and negative values, fall to not_found.
  EXPECT_EQ(login_item_status(3), LoginItemStatus::not_found);
  EXPECT_EQ(login_item_status(4), LoginItemStatus::not_found);
  EXPECT_EQ(login_item_status(-1), LoginItemStatus::not_found);
}

TEST(LoginItem, RegistersOnceFromAnApplicationsFolderAndNeverAgainstTheUser) {
  using S = LoginItemStatus;
  // Each row holds a reason, the facts as status, had_login_item and installed, and the expected
  // register_item and remember.
  static const struct {
    const char* why;
    LoginItemFacts facts;
    LoginItemPlan plan;
  } CASES[] = {
      {"first start after installing", {S::not_registered, false, true}, {true, true}},
      {"started from a build tree", {S::not_registered, false, false}, {false, false}},
      {"the user turned it off", {S::not_registered, true, true}, {false, false}},
      {"running at login", {S::enabled, true, true}, {false, true}},
      {"added by the user in System Settings", {S::enabled, false, false}, {false, true}},
      {"waiting for the user's approval", {S::requires_approval, false, true}, {false, true}},
      {"the service cannot find the bundle", {S::not_found, false, true}, {false, false}},
  };
  // The reason string is printed on failure so the failing row can be told apart.
  for (const auto& c : CASES) {
    const LoginItemPlan plan = plan_login_item(c.facts);
    EXPECT_EQ(plan.register_item, c.plan.register_item) << c.why;
    EXPECT_EQ(plan.remember, c.plan.remember) << c.why;
  }
}

TEST(LoginItem, OnlyBundlesBelowAnApplicationsFolderCountAsInstalled) {
  // The cases cover a trailing slash, a nested folder, the folder itself, a name that only starts
  // the same, a ".." leading out of the folder, another home, a relative path and a translocated
  // copy.
  static const struct {
    const char* bundle;
    bool installed;
  } CASES[] = {
      {"/Applications/quellmark.app", true},
      {"/Applications/quellmark.app/", true},
      {"/Applications/Utilities/quellmark.app", true},
      {"/Users/ada/Applications/quellmark.app", true},
      {"/Applications", false},
      {"/Applications/", false},
      {"/ApplicationsOld/quellmark.app", false},
      {"/Applications/../tmp/quellmark.app", false},
      {"/Users/ada/src/quellmark/build/macos/src/shell/quellmark.app", false},
      {"/Users/bob/Applications/quellmark.app", false},
      {"/private/var/folders/x1/AppTranslocation/ABC/d/quellmark.app", false},
      {"Applications/quellmark.app", false},
  };
  for (const auto& c : CASES) {
    // Every case uses the same home, so an Applications folder under a different home must not
    // count.
    EXPECT_EQ(in_applications_folder(c.bundle, "/Users/ada"), c.installed) << c.bundle;
  }
}

}  // namespace
