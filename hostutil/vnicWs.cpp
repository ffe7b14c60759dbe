#include "vnicWs.h"

// The websocket channel comes with the vNIC work; there are no slots yet.
extern "C" void initVnicHandles(void) {}
