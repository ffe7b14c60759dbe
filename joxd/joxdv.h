// joxdv, the health-log daemon: start-up, the 15-second loop with its
// schedules and re-registration, the token hand-over and shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kTokenFifo = "/opt/zavdv/tmp/.zavdp";
inline constexpr int kTokenWaitSeconds = 120;
inline constexpr unsigned kCycleSeconds = 15;
inline constexpr unsigned kFirstDelaySeconds = 300;
inline constexpr unsigned kResetPauseSeconds = 60;

// Fills buffer with the token from the FIFO, or leaves it empty.
void receive_token(char* buffer, size_t size);
int check_joxd_restart();
void logStaticRecords();

// The loop's schedule of one group: due after the first delay and then
// every interval, counted 15 s per cycle.
class JoxSchedule {
  public:
    explicit JoxSchedule(unsigned interval) : m_interval(interval) {}
    // One cycle: true when the group runs in it. `counted` is false in a
    // cycle that re-registered (its elapsed time starts again).
    bool Cycle(bool counted = true);
    void Restart() { m_elapsed = 0; }

  private:
    unsigned m_interval;
    unsigned m_elapsed = 0;
    unsigned m_delay = kFirstDelaySeconds;
};

// The whole daemon; the exit status.
int joxdvMain();
