// Review checklist. Linux checks this file with clang against GNUstep's
// headers, which catches wrong selectors, types and ARC mistakes but not
// these; appkit_check/appkit_source_check.py checks the mechanical ones.
// - The menu's autoenablesItems is NO, or AppKit enables the display-only
//   entries again.
// - Timers run in NSRunLoopCommonModes, so polls go on while the menu is
//   open or the key dialog waits.
// - The status item, the menu's target and the notification delegate are
//   held strongly for the toolkit's life: a menu item and the notification
//   centre hold theirs weakly, and a status item nobody holds disappears.
// - The delegate methods carry Apple's exact selectors
//   userNotificationCenter:willPresentNotification:withCompletionHandler: and
//   userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:;
//   they are optional, so a misspelt one compiles and is never called.
// - The alert's first button is the accept button ("Save"): Return presses it
//   and runModal answers NSAlertFirstButtonReturn for it.
// - No GNUstep-only API (GS names, GNUstepBase headers): GNUstep only stands
//   in for the SDK in the check.
// - No NSUserNotificationCenter, deprecated since macOS 11.
// - The status text goes to the item's button title; NSStatusItem's own
//   title is deprecated.
#include "shell/appkit_toolkit.h"

#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>

#include <map>
#include <utility>
#include <vector>

#include "shell/alert_answer.h"

static_assert(ALERT_FIRST_BUTTON == NSAlertFirstButtonReturn);

namespace {

NSString* ns_string(const std::string& text) {
  // Text that is not UTF-8 shows as nothing rather than raising.
  NSString* converted = [[NSString alloc] initWithBytes:text.data()
                                                 length:text.size()
                                               encoding:NSUTF8StringEncoding];
  return converted != nil ? converted : @"";
}

std::string utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes ? bytes : "";
}

void terminate_soon(AppKitToolkit& toolkit) {
  toolkit.run_on_main([] { [NSApp terminate:nil]; });
}

}  // namespace

// Receives what AppKit reports to the toolkit: the clicks on menu entries
// that have an action, and the notification centre's calls.
@interface QMToolkitEvents : NSObject <UNUserNotificationCenterDelegate>
- (instancetype)initWithToolkit:(AppKitToolkit*)toolkit;
- (void)entryClicked:(NSMenuItem*)sender;
@end

@implementation QMToolkitEvents {
  AppKitToolkit* _toolkit;
}

- (instancetype)initWithToolkit:(AppKitToolkit*)toolkit {
  if ((self = [super init])) _toolkit = toolkit;
  return self;
}

- (void)entryClicked:(NSMenuItem*)sender {
  _toolkit->_entry_clicked(static_cast<MenuEntry>(sender.tag));
}

// Without this, a notification posted while the program is the active one
// is dropped.
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:
             (void (^)(UNNotificationPresentationOptions options))completionHandler {
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  if ([response.actionIdentifier isEqualToString:UNNotificationDefaultActionIdentifier]) {
    _toolkit->_notification_clicked();
  }
  completionHandler();
}

@end

struct AppKitToolkit::Native {
  NSStatusItem* item = nil;
  NSMenu* menu = nil;
  // The menu items' target and the notification delegate, both held weakly
  // by AppKit.
  QMToolkitEvents* events = nil;
  std::vector<NSMenuItem*> entries;  // by MenuEntry
  std::map<TimerId, NSTimer*> timers;
  // nil when the program runs outside its bundle, which the notification
  // centre requires.
  UNUserNotificationCenter* notification_center = nil;
  bool dialog_open = false;
  bool quit_after_dialog = false;
};

AppKitToolkit::AppKitToolkit() : _native(std::make_unique<Native>()) {
  [NSApplication sharedApplication];
  // No Dock icon and no menu bar of its own, also when started outside its
  // bundle, whose Info.plist says the same.
  [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];

  _native->menu = [[NSMenu alloc] initWithTitle:@""];
  _native->menu.autoenablesItems = NO;
  _native->events = [[QMToolkitEvents alloc] initWithToolkit:this];
  _native->item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  _native->item.menu = _native->menu;

  if (NSBundle.mainBundle.bundleIdentifier == nil) return;
  _native->notification_center = [UNUserNotificationCenter currentNotificationCenter];
  _native->notification_center.delegate = _native->events;
  // The system asks the user once and remembers the answer; a refusal only
  // means that notifications are not shown.
  [_native->notification_center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                                              completionHandler:^(BOOL, NSError*){
                                              }];
}

AppKitToolkit::~AppKitToolkit() {
  *_alive = false;
  for (const auto& running : _native->timers) [running.second invalidate];
  _native->notification_center.delegate = nil;
  [[NSStatusBar systemStatusBar] removeStatusItem:_native->item];
}

void AppKitToolkit::set_status_text(const std::string& text) {
  _native->item.button.title = ns_string(text);
}

// The menu bar shows the status text, amount and all, beside the icon.
void AppKitToolkit::set_icon_text(const std::string&) {}

void AppKitToolkit::set_tooltip(const std::string& text) {
  _native->item.button.toolTip = ns_string(text);
}

MenuEntry AppKitToolkit::add_entry(const std::string& title, Action action) {
  const MenuEntry entry = _entry_actions.add(std::move(action));
  NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ns_string(title)
                                                action:nullptr
                                         keyEquivalent:@""];
  item.tag = entry;
  const bool clickable = _entry_actions.has_handler(entry);
  item.enabled = clickable;
  if (clickable) {
    item.target = _native->events;
    item.action = @selector(entryClicked:);
  }
  [_native->menu addItem:item];
  _native->entries.push_back(item);
  return entry;
}

void AppKitToolkit::add_separator() { [_native->menu addItem:[NSMenuItem separatorItem]]; }

void AppKitToolkit::set_entry_title(MenuEntry entry, const std::string& title) {
  _native->entries.at(static_cast<size_t>(entry)).title = ns_string(title);
}

void AppKitToolkit::_entry_clicked(MenuEntry entry) {
  // Once the menu has closed and its click is delivered, so that the action
  // may open a modal window.
  run_on_main([this, entry] { _entry_actions.call(entry); });
}

TimerId AppKitToolkit::start_timer(int seconds, TimerHandler handler) {
  const TimerId timer_id = _timer_handlers.add(std::move(handler));
  NSTimer* timer = [NSTimer timerWithTimeInterval:seconds
                                          repeats:YES
                                            block:^(NSTimer*) {
                                              _timer_handlers.call(timer_id, timer_id);
                                            }];
  [[NSRunLoop mainRunLoop] addTimer:timer forMode:NSRunLoopCommonModes];
  _native->timers[timer_id] = timer;
  return timer_id;
}

void AppKitToolkit::stop_timer(TimerId timer) {
  const auto it = _native->timers.find(timer);
  if (it == _native->timers.end()) return;
  [it->second invalidate];
  _native->timers.erase(it);
  _timer_handlers.remove(timer);
}

TextInputResult AppKitToolkit::run_text_input(const TextInput& input) {
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = ns_string(input.title);
  alert.informativeText = ns_string(input.message);
  // The first button answers Return; the second gets Escape whatever its label.
  [alert addButtonWithTitle:ns_string(input.accept_label)];
  [alert addButtonWithTitle:ns_string(input.cancel_label)].keyEquivalent = @"\033";

  const NSRect frame = NSMakeRect(0, 0, input.field_width, input.field_height);
  NSTextField* field = input.masked ? [[NSSecureTextField alloc] initWithFrame:frame]
                                    : [[NSTextField alloc] initWithFrame:frame];
  field.stringValue = ns_string(input.default_text);
  alert.accessoryView = field;
  [alert.window setInitialFirstResponder:field];
  // A program without a Dock icon is not active by itself; the dialog would
  // open behind the window in front.
  [NSApp activateIgnoringOtherApps:YES];

  _native->dialog_open = true;
  const NSModalResponse response = [alert runModal];
  _native->dialog_open = false;
  if (_native->quit_after_dialog) terminate_soon(*this);
  return alert_answer(response, utf8(field.stringValue));
}

void AppKitToolkit::notify(const std::string& title, const std::string& subtitle,
                           const std::string& message) {
  if (!_native->notification_center) return;
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = ns_string(title);
  content.subtitle = ns_string(subtitle);
  content.body = ns_string(message);
  UNNotificationRequest* request =
      [UNNotificationRequest requestWithIdentifier:[NSUUID UUID].UUIDString
                                           content:content
                                           trigger:nil];
  // Refused by the user or by the system: nothing to show, nothing to report.
  [_native->notification_center addNotificationRequest:request withCompletionHandler:nil];
}

void AppKitToolkit::on_notification_click(Action handler) {
  _notification_click = std::move(handler);
}

void AppKitToolkit::_notification_clicked() {
  // The notification centre may call its delegate on any thread.
  run_on_main([this] {
    if (_notification_click) _notification_click();
  });
}

void AppKitToolkit::open_address(const std::string& address) {
  // Through Launch Services rather than the `open` command: there is no child
  // to wait for, and the address, which may carry the key, never shows in a
  // process list.
  NSURL* url = [NSURL URLWithString:ns_string(address)];
  if (url) [[NSWorkspace sharedWorkspace] openURL:url];
}

void AppKitToolkit::quit() {
  if (!_native->dialog_open) return terminate_soon(*this);
  // runModal answers as cancelled; the program ends once the dialog's caller
  // has returned.
  _native->quit_after_dialog = true;
  [NSApp abortModal];
}

void AppKitToolkit::run() { [NSApp run]; }

void AppKitToolkit::run_on_main(Action action) {
  const std::shared_ptr<const bool> alive = _alive;
  dispatch_async(dispatch_get_main_queue(), ^{
    if (*alive) action();
  });
}
