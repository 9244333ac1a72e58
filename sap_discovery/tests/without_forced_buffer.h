// Forced into the receiver's compilation as for a platform that is not Linux
// (macOS): its socket header has no SO_RCVBUFFORCE.
#include <sys/socket.h>
#undef SO_RCVBUFFORCE
