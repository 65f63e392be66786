/*
 * Declares, with the same names and signatures, the macOS SDK parts the AppKit layer uses that
 * GNUstep lacks, so the Objective-C++ sources compile on Linux. Categories add properties and
 * methods to GNUstep's AppKit classes. Whole interfaces are declared for UserNotifications and
 * ServiceManagement. libdispatch's main-queue calls are declared with C linkage.
 */
#pragma once
// What Apple's macOS SDK declares and Debian's GNUstep headers lack, for the
// compile check that reads the AppKit layer on Linux. Every declaration has
// Apple's exact name and signature, so that a call the check accepts is a
// call the SDK accepts; nothing here exists at run time.
#ifdef __APPLE__
#error "gnustep_gaps.h stands in for the macOS SDK on Linux only; on a Mac build against the SDK"
#endif

#import <AppKit/AppKit.h>

// Pointers up to NS_ASSUME_NONNULL_END are nonnull unless marked nullable, matching the SDK's
// nullability, so checks on nil compile the same way.
NS_ASSUME_NONNULL_BEGIN

// ---- AppKit ----

@interface NSStatusItem (AppleSDK)
@property(readonly, strong, nullable) NSStatusBarButton *button;
@end

@interface NSApplication (AppleSDK)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSAlert (AppleSDK)
@property(nullable, strong) NSView *accessoryView;
@end

// ---- libdispatch (part of the system on a Mac; Debian 12 has no headers) ----

typedef void (^dispatch_block_t)(void);
// A queue is typed as an object conforming to OS_dispatch_queue, so in Objective-C++ it is a
// retainable object pointer.
@protocol OS_dispatch_queue <NSObject>
@end
typedef NSObject<OS_dispatch_queue> *dispatch_queue_t;
extern "C" {
// extern "C" because these sources compile as Objective-C++ while the dispatch functions have C
// names.
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
}

// ---- UserNotifications ----

typedef NS_OPTIONS(NSUInteger, UNAuthorizationOptions) {
  // NS_OPTIONS values are single bits meant to be combined with |, e.g. Badge | Alert gives 5.
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};

typedef NS_OPTIONS(NSUInteger, UNNotificationPresentationOptions) {
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionList = (1 << 3),
  UNNotificationPresentationOptionBanner = (1 << 4),
};

// Forward declarations are enough: UNNotificationTrigger appears only as a nullable pointer, and
// the center is named in the delegate protocol before its interface.
@class UNNotificationTrigger;
@class UNUserNotificationCenter;

// The base class makes its fields read-only and the mutable subclass declares the same three
// properties writable. Code fills a UNMutableNotificationContent and passes it as
// UNNotificationContent.
@interface UNNotificationContent : NSObject <NSCopying, NSMutableCopying, NSSecureCoding>
@property(readonly, copy) NSString *title;
@property(readonly, copy) NSString *subtitle;
@property(readonly, copy) NSString *body;
@end

@interface UNMutableNotificationContent : UNNotificationContent
@property(copy) NSString *title;
@property(copy) NSString *subtitle;
@property(copy) NSString *body;
@end

@interface UNNotificationRequest : NSObject <NSCopying, NSSecureCoding>
@property(readonly, copy) NSString *identifier;
@property(readonly, copy) UNNotificationContent *content;
@property(nullable, readonly, copy) UNNotificationTrigger *trigger;
+ (instancetype)requestWithIdentifier:(NSString *)identifier
                              content:(UNNotificationContent *)content
                              trigger:(nullable UNNotificationTrigger *)trigger;
- (instancetype)init NS_UNAVAILABLE;
@end

@interface UNNotification : NSObject <NSCopying, NSSecureCoding>
@property(readonly, copy) NSDate *date;
@property(readonly, copy) UNNotificationRequest *request;
- (instancetype)init NS_UNAVAILABLE;
@end

@interface UNNotificationResponse : NSObject <NSCopying, NSSecureCoding>
@property(readonly, copy) UNNotification *notification;
@property(readonly, copy) NSString *actionIdentifier;
- (instancetype)init NS_UNAVAILABLE;
@end

extern "C" NSString *const UNNotificationDefaultActionIdentifier;

// Both callbacks are @optional, so a delegate that implements only one still conforms.
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter *)center
       willPresentNotification:(UNNotification *)notification
         withCompletionHandler:
             (void (^)(UNNotificationPresentationOptions options))completionHandler;
- (void)userNotificationCenter:(UNUserNotificationCenter *)center
    didReceiveNotificationResponse:(UNNotificationResponse *)response
             withCompletionHandler:(void (^)(void))completionHandler;
@end

@interface UNUserNotificationCenter : NSObject
@property(nullable, weak) id<UNUserNotificationCenterDelegate> delegate;
+ (UNUserNotificationCenter *)currentNotificationCenter;
- (instancetype)init NS_UNAVAILABLE;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:
                          (void (^)(BOOL granted, NSError *_Nullable error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest *)request
         withCompletionHandler:(nullable void (^)(NSError *_Nullable error))completionHandler;
@end

// ---- ServiceManagement (macOS 13 and later) ----

typedef NS_ENUM(NSInteger, SMAppServiceStatus) {
  // Values an SMAppService's status can report, kept at the SDK's numbers.
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3,
};

// mainAppService is a class property. registerAndReturnError returns NO and fills the error
// pointer when registration fails.
@interface SMAppService : NSObject
@property(class, readonly) SMAppService *mainAppService;
@property(readonly) SMAppServiceStatus status;
- (BOOL)registerAndReturnError:(NSError **)error;
@end

NS_ASSUME_NONNULL_END
