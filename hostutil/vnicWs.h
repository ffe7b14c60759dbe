// vNIC websocket channel slots.
#pragma once

extern "C" {
void initVnicHandles(void);
}
