// Stands in for Apple's framework header in the AppKit compile check.
#import "../gnustep_gaps.h"
