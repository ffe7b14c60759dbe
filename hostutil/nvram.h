// The suite's settings in the BMC's non-volatile variables.
#pragma once

extern "C" {

// Selects an interval variable: 8 ZRHVM8, 9 ZRHVM9, 10 ZRHVMA.
typedef enum { IntervalEvHeartbeat = 8, IntervalEvCpuMem = 9, IntervalEvDisk = 10 } IntervalEvKind;

// 0 success, 1 failure.
int setIntervalEV(IntervalEvKind kind, long seconds);
// Seconds; 0 = disabled, missing or unreadable.
long getIntervalEV(IntervalEvKind kind);
int setRevModeConfig(int value);
int getRevModeConfig(void);
}
