// The one place the procedural code waits, so tests can take the waits out.
#pragma once

extern "C" {
void zavPauseMs(unsigned ms);
}
