// Process-wide flags shared by the procedural programs.
#pragma once

extern "C" {
// Set once at start-up from the BMC generation detection.
extern int g_isVyr7OrAbove;
}
