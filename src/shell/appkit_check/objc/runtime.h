// Debian's GNUstep sits on GCC's Objective-C runtime, whose header reads a
// field of `id` in one inline function. Clang treats `id` as opaque and
// rejects that, so the header is read with `id` spelled as the struct pointer
// it is.
#define id struct objc_object *
#include_next <objc/runtime.h>
#undef id
