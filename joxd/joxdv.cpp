// joxdv's start-up, loop and shutdown.
#include "joxdv.h"

#include "blackbox.h"
#include "collectors.h"
#include "cvsrvEntry.h"
#include "hostFlags.h"
#include "feeders.h"
#include "klix.h"
#include "logging.h"
#include "markers.h"
#include "nvram.h"
#include "pause.h"
#include "pciDb.h"
#include "smbios.h"
#include "supported.h"
#include "swInstalled.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kHostAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
constexpr const char* kDriverFile = "/vmfs/devices/cvvyr-d0ccb0";
// Stays 0 through the token hand-over and is set to 1 just before the signal handlers go in. It is
// a volatile sig_atomic_t because SignalHandler writes it while the loop and PauseSeconds read it.
volatile sig_atomic_t g_running = 0;
volatile sig_atomic_t g_receivedSignal = 0;

void SignalHandler(int sig) {
    // Only async-signal-safe work here: the line is written by the loop,
    // since syslog inside a handler deadlocks a daemon caught logging.
    g_receivedSignal = sig;
    g_running = 0;
}

// Waits in one-second steps, so a stop request ends the wait as it would
// interrupt a sleep; the cycle then finishes.
void PauseSeconds(unsigned seconds) {
    for (unsigned i = 0; i < seconds && g_running; ++i)
        zavPauseMs(1000u);
}

// The FIFO is ours only when it is a FIFO that root owns; anything else at
// the path (a planted file or link) is never read as a token.
int OpenTokenFifo() {
    // A FIFO left by an earlier run gives EEXIST and is reused; the checks below decide whether it
    // is accepted.
    if (mkfifo(kTokenFifo, 0600) != 0 && errno != EEXIST)
        return -1;
    struct stat st;
    // lstat looks at the path itself, so a symbolic link fails the S_ISFIFO test even when it
    // points to a FIFO. The owner must be the user the daemon runs as.
    if (lstat(kTokenFifo, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // Opening for reading blocks until a writer opens the other end. O_NOFOLLOW makes the call
    // fail on a link put there after the lstat.
    int fd = open(kTokenFifo, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The path may have been replaced between lstat and open, so the same test runs again on the
    // descriptor that will be read.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

} // namespace

// Once the FIFO is open, select waits up to 120 seconds for data and a single read takes the
// token. Failure, timeout and end of file leave an empty string, which joxdvMain takes as no
// token.
void receive_token(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    std::memset(buffer, 0, size);
    logInfoUnmasked("joxd: Waiting for session token from qrnd...");
    logInfoUnmasked("joxd: Opening FIFO for reading (will wait for writer)...");
    int fd = OpenTokenFifo();
    if (fd < 0) {
        logInfoUnmasked("joxd: Failed to open FIFO: %s", strerror(errno));
        return;
    }
    logInfoUnmasked("joxd: FIFO opened successfully, reading token...");
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval timeout = {kTokenWaitSeconds, 0};
    int ready = select(fd + 1, &set, nullptr, nullptr, &timeout);
    if (ready > 0) {
        // One byte is held back for the terminator, so a 256-byte buffer takes at most 255
        // characters.
        ssize_t n = read(fd, buffer, size - 1);
        if (n <= 0) {
            logInfoUnmasked("joxd: Read returned %zd: %s", n, n < 0 ? strerror(errno) : "end of file");
            std::memset(buffer, 0, size);
        } else {
            buffer[n] = '\0';
            // One token text: a trailing line end is not part of it.
            while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'))
                buffer[--n] = '\0';
            logInfoUnmasked("joxd: Successfully received token of length %zu", std::strlen(buffer));
        }
    } else if (ready == 0) {
        logInfoUnmasked("joxd: Timeout waiting for token");
    } else {
        logInfoUnmasked("joxd: Select error: %s", strerror(errno));
    }
    close(fd);
}

// Removing the marker makes a request count once; if it stayed, the next start would leave its
// loop again on the first pass.
int check_joxd_restart() {
    if (!zav::marker::exists(zav::marker::kJoxdRestart))
        return 0;
    logInfoUnmasked("Lumera Logger:  Detected change in periodic CPU Usage or Volume Usage Logging "
                    "Interval. Need to restart joxd ....\n");
    zav::marker::remove(zav::marker::kJoxdRestart);
    return 1;
}

void logStaticRecords() {
    LOG_OS_BOOT();
    LOG_OS_INFO();
    LOG_SOFTWARE();
    LOG_SERVICE();
    LOG_DRIVERS();
}

// With an interval of 60 the delay falls from 300 to 0 in 20 cycles, so the group first runs in
// cycle 20 and then every 4th cycle. With 600 the elapsed time is reached last and the first run
// is cycle 40. An interval of 20 is met at 30 seconds, because time moves in steps of 15. An
// interval of 0 turns the group off.
bool JoxSchedule::Cycle(bool counted) {
    if (m_interval == 0)
        return false;
    if (counted)
        m_elapsed += kCycleSeconds;
    // m_delay is unsigned and would wrap if it went below zero. It lands on 0 exactly because 300
    // is a multiple of 15, which has to hold if either constant changes.
    if (m_delay > 0)
        m_delay -= kCycleSeconds;
    if (m_delay == 0 && m_elapsed >= m_interval) {
        m_elapsed = 0;
        return true;
    }
    return false;
}

// Returns 1 when no usable token arrives or when a restart was requested, and 0 for a missing
// driver, an unsupported server or a stop by signal.
int joxdvMain() {
    g_isVyr7OrAbove = DetectVYR_zav_wait(kHostAppId) ? 1 : 0;
    logInfoUnmasked("joxd: checking for vyr7 or above returned %s",
                    g_isVyr7OrAbove ? "true" : "false");
    if (g_isVyr7OrAbove) {
        logInfoUnmasked("joxd: vyr7 detected.\n");
        logInfoUnmasked("joxd: Waiting for token from qrnd...");
        char token[256];
        receive_token(token, sizeof token);
        if (token[0] == '\0') {
            logInfoUnmasked("joxd: No token received, exiting.");
            return 1;
        }
        logInfoUnmasked("joxd: Received token from QRND");
        int rc = SetAuthTokenBBLib(token);
        // A plain memset of a buffer that is not read again may be optimised away; explicit_bzero
        // is not.
        explicit_bzero(token, sizeof token);
        logInfoUnmasked("joxd: SetAuthTokenBBLib returned %d", rc);
        // A token the library cannot carry is as good as none.
        if (rc != 1)
            return 1;
    } else {
        if (!zav::log::fileExists(kDriverFile)) {
            logInfoUnmasked("joxd: ERROR: Missing vyr driver.\n");
            return 0;
        }
        KlixInitialize(nullptr);
    }

    // Set before the handlers are installed, so that a signal arriving right after them is not
    // overwritten by this 1.
    g_running = 1;
    struct sigaction sa {};
    sa.sa_handler = SignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    initDebugSwitch();
    if (isCvsrvDebugEnabled())
        setCvsrvDebugLog(kHostAppId, "/scratch/log/joxd_libcvsrv.debug.log");

    if (!checkSystemSupported()) {
        logInfoUnmasked("joxd:  Server older than Mk11 or otherwise not supported.");
        return 0;
    }
    logInfoUnmasked("joxd:  Supported Mk11 or later server detected.");

    ClearCompletedOnce();
    // Both intervals are read once and stay fixed for the whole run, which is why a changed
    // interval needs the restart checked by check_joxd_restart.
    unsigned cpuInterval = static_cast<unsigned>(getIntervalEV(IntervalEvCpuMem));
    unsigned diskInterval = static_cast<unsigned>(getIntervalEV(IntervalEvDisk));

    logInfoUnmasked("Lumera Logger is running...\n");
    SmBiosInit();
    PciCommonInit();
    init_sw_installed_table();
    bb_clear_reset();
    logStaticRecords();
    if (cpuInterval != 0)
        logInfoUnmasked("Current CPU and Memory Usage periodic logging interval to JOX is [%d] "
                        "seconds.\n",
                        static_cast<int>(cpuInterval));
    if (diskInterval != 0)
        logInfoUnmasked("Current Logical Disk Usage periodic logging interval to JOX is [%d] "
                        "seconds.\n",
                        static_cast<int>(diskInterval));

    JoxSchedule cpu(cpuInterval), disk(diskInterval);
    int status = 0;
    while (g_running) {
        if (check_joxd_restart() == 1) {
            status = 1;
            break;
        }
        PauseSeconds(kCycleSeconds);
        bool counted = true;
        // The flag is cleared before the static records are logged again, so a write that fails
        // among them sets it anew and the next cycle retries. The volume list is dropped and both
        // schedules start their elapsed time from 0.
        if (GET_BB_STATUS()) {
            logInfoUnmasked("Vyr JOX status check failed.\n");
            PauseSeconds(kResetPauseSeconds);
            logInfoUnmasked("Attempting to re-register with Vyr JOX...\n");
            bb_clear_reset();
            FreeVolumeList();
            logStaticRecords();
            cpu.Restart();
            disk.Restart();
            counted = false;
        }
        // In a cycle that re-registered, both groups still count down their first delay but
        // neither runs: diskDue is ignored below, and the restarted cpu schedule has an elapsed
        // time of 0.
        bool diskDue = disk.Cycle(true);
        if (!counted)
            disk.Restart();
        if (cpu.Cycle(counted)) {
            LOG_OS_USAGE();
            LOG_MEMORY_USAGE();
            LOG_PROC_USAGE();
        }
        if (diskDue && counted) {
            LOG_VOL_INFO();
            LOG_VOL_USAGE();
        }
    }

    if (g_receivedSignal != 0)
        logInfo("joxd: SignalHandler: Received signal [%d].", static_cast<int>(g_receivedSignal));
    FreeVolumeList();
    logInfoUnmasked("Lumera Logger:  Shutting down....\n");
    LOG_OS_SHUTDOWN();
    bb_reset(0);
    deinit_sw_installed_table();
    PciCommonFree();
    SmBiosFree();
    return status;
}
