#include "nvram.h"

// The IPMI transport to the BMC is not part of this build yet: every
// variable reads as missing (0) and writes fail.
extern "C" {
int setIntervalEV(IntervalEvKind, long) { return 1; }
long getIntervalEV(IntervalEvKind) { return 0; }
int setRevModeConfig(int) { return 1; }
int getRevModeConfig(void) { return 0; }
}
