// GNUstep's headers look for the blocks runtime here; Debian's GNUstep
// declares what it needs of it in GSBlocks.h.
#include <GNUstepBase/GSBlocks.h>
