/*
 * Relays AgentX between an agent on a local socket and the BMC link. The parent accepts
 * connections, stops the previous child and forks a new one, so that one relay child runs at a
 * time. The child polls the agent's socket and, from the agent's Open on, the link: proxy_socket
 * cuts the stream into PDUs that relayPdu sends through bmc_send, and proxy_bmc carries packets
 * back. A child's memory is lost when it exits, so the count of refused hellos travels to the
 * parent in a file, and too many refusals end the daemon.
 */
#include "relay.h"

#include "agentxSocket.h"
#include "agentxStream.h"
#include "channel.h"
#include "logging.h"
#include "markers.h"
#include "pause.h"
#include "qrndLink.h"
#include "hostFlags.h"
#include "vnicPhase1.h"
#include "vnicWs.h"
#include "zavCliPipe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace qrnd {

namespace {

// write may take fewer bytes than offered, so the loop carries on from where it stopped. A result
// of 0 counts as failure, since retrying it could go on forever.
bool writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Replaces the whole file, including alerts appended earlier. O_NOFOLLOW makes the open fail if
// the path is a symbolic link.
int writeHelloCounter(const char* path, int count) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    char text[32];
    int n = snprintf(text, sizeof text, "%d \n", count);
    bool ok = writeAll(fd, text, static_cast<size_t>(n));
    // close can report a write error that write did not, so both results count.
    return (close(fd) == 0 && ok) ? 0 : -1;
}

// On failure the caller's count keeps its old value. Only the first line is parsed: a file
// starting with "11 " gives 11 whatever alert text follows.
int readHelloCounter(const char* path, int* count) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char line[129] = {0};
    // At most 128 bytes go into the 129-byte buffer, which leaves room for the terminator even on
    // a full read.
    ssize_t n = read(fd, line, 128);
    close(fd);
    if (n <= 0)
        return -1;
    line[n] = '\0';
    char* end = strchr(line, '\n');
    if (end != nullptr)
        *end = '\0';
    int value = 0;
    if (sscanf(line, "%d", &value) != 1)
        return -1;
    *count = value;
    return 0;
}

// Appends a date line and the alert after the counter, which stays the first line for
// readHelloCounter.
int appendHelloAlert(const char* path, const char* alert) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    char date[128];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t n = strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y\n", &local);
    bool ok = writeAll(fd, date, n) && writeAll(fd, alert, strlen(alert));
    return (close(fd) == 0 && ok) ? 0 : -1;
}

} // namespace qrnd

using namespace qrnd;

namespace {

// Child state.
pollfd g_set[2];
// 1 while only the agent's socket is polled, 2 once the link has been added.
int g_setSize = 0;
// The parent loads this from the counter file before it forks. The child changes its own copy and
// writes the file, which is how the next value gets back to the parent.
int g_noVyrHello = 0;
// Counts the forks made so far; it is 0 in the first child.
int g_restarts = 0;
// The parent never receives into it, so each forked child starts with an empty stream.
AgentxStream g_fromAgent;

// _exit keeps the child from running the parent's exit handlers; buffered output has to be flushed
// first.
[[noreturn]] void childExit(int status) {
    fflush(nullptr);
    _exit(status);
}

// A second Open on the same connection finds the link already in the set and changes nothing.
void addLinkToPollSet() {
    if (g_setSize < 2) {
        g_set[1] = pollfd{g_qrndLinkFd, POLLIN | POLLERR | POLLHUP, 0};
        g_setSize = 2;
    }
}

// Answer to the agent's Close: a Response-PDU for the same packet, in the
// Close's byte order, with the 8-byte payload RFC 2741 gives it.
void answerClose(int agentFd, const uint8_t* close) {
    uint8_t response[kAgentxHeaderSize + 8] = {0};
    // Copying the header keeps the session, transaction and packet ids, which let the agent match
    // the answer to its Close. The type, flags and payload length are then overwritten, and the
    // zeroed payload reports no error.
    memcpy(response, close, kAgentxHeaderSize);
    response[1] = kAgentxResponse;
    response[2] = close[2] & kAgentxNetworkByteOrder;
    uint32_t payload = 8;
    // The host is taken to be little-endian: unswapped, 8 is stored as 08 00 00 00, and swapped as
    // 00 00 00 08.
    if (close[2] & kAgentxNetworkByteOrder)
        payload = __builtin_bswap32(payload);
    memcpy(response + 16, &payload, sizeof payload);
    dump_agentx(response, sizeof response);
    send(agentFd, response, sizeof response, MSG_NOSIGNAL);
}

// The new count goes to the file before the process ends, because the parent cannot see this copy
// of the variable.
[[noreturn]] void refusedHello(int agentFd) {
    g_noVyrHello += 1;
    logWithPriority(LOG_ERR, "No response from Vyr for Hello. [%d]\n", g_noVyrHello);
    writeHelloCounter(kHelloCounterFile, g_noVyrHello);
    close(agentFd);
    closeMP(g_qrndLinkFd);
    g_qrndLinkFd = -1;
    childExit(1);
}

// Called for each whole PDU from the agent. An Open first brings up the link and the hello, so the
// BMC has answered before the Open itself is forwarded. The result is 0, or -1 when sending fails;
// a refused hello, a missing channel and a Close end the process instead.
int relayPdu(int agentFd, uint8_t* pdu, size_t length) {
    uint8_t type = pdu[1];
    if (type == kAgentxOpen) {
        logInfo("[qrnd]: ZAV VMware AgentX sub-agent connecting to AgentX master\n");
        if (g_qrndLinkFd == -1) {
            open_qrnd_channel();
            if (g_qrndLinkFd == -1) {
                logWithPriority(LOG_ERR,
                                "Could not get an cvvyr channel, Closing socket and exit\n");
                close(agentFd);
                childExit(1);
            }
        }
        addLinkToPollSet();
        if (do_hello_fwd(g_qrndLinkFd) != 0)
            refusedHello(agentFd);
        logInfo("[qrnd]: Connected to AgentX master \n");
        // An accepted hello resets the count, so only refusals in a row add up. The file is
        // rewritten only when there was something to reset.
        if (g_noVyrHello != 0) {
            g_noVyrHello = 0;
            writeHelloCounter(kHelloCounterFile, 0);
        }
    }
    if (bmc_send(g_qrndLinkFd, pdu, static_cast<int>(length)) != 0)
        return -1;
    // The Close has been forwarded by now. The child answers the agent itself because it is about
    // to end and will relay nothing more from the link.
    if (type == kAgentxClose) {
        logQrndDebug("proxy_socket: Received AgentX close from socket\n");
        answerClose(agentFd, pdu);
        close(agentFd);
        go_bye(g_qrndLinkFd, false);
        childExit(0);
    }
    return 0;
}

volatile sig_atomic_t g_stopRequested = 0;

// Only sets the flag; the parent's loop does the logging and the waiting, which a handler must not
// do.
void requestStop(int) {
    g_stopRequested = 1;
}

// SIGTERM and SIGINT stop the daemon. They stay blocked but while the parent
// waits for a connection, so a stop is never missed between check and wait.
void catchStopSignals(sigset_t* waitMask) {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // waitMask receives the mask in force before blocking. The two signals are then removed from
    // it, so that they get through during the wait even if the daemon was started with them
    // blocked.
    sigprocmask(SIG_BLOCK, &stops, waitMask);
    sigdelset(waitMask, SIGTERM);
    sigdelset(waitMask, SIGINT);
}

// A relay child (and the shutdown timers it starts) takes the signals' plain
// meaning again: the parent's SIGTERM ends it.
void restoreStopSignals() {
    // The default actions are restored before the signals are unblocked. In the other order, a
    // signal already waiting would run requestStop and set a flag the child does not look at.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// The agent's connection is gone: say goodbye on an open link and end.
[[noreturn]] void hangUp(int agentFd) {
    close(agentFd);
    // No link means the agent left before an Open succeeded, so there is nobody to say goodbye to
    // and the status is 0 instead of 1.
    if (g_qrndLinkFd == -1) {
        zavPauseMs(2000);
        childExit(0);
    }
    go_bye(g_qrndLinkFd, false);
    zavPauseMs(2000);
    childExit(1);
}

// The body of the forked child, which handles one agent connection and never returns. It drops the
// parent's listening socket and starts with no link and sequence number 0; the link is opened when
// the agent sends its Open.
[[noreturn]] void relayChild(int listenFd, int agentFd) {
    restoreStopSignals();
    g_childRunning = 1;
    setsid();
    setpgrp();
    close(listenFd);
    initDebugSwitch();
    logQrndDebug("qrnd_forward(): Child: DEBUG: restart#[%d] \n", g_restarts);
    g_set[0] = pollfd{agentFd, POLLIN | POLLERR | POLLHUP, 0};
    g_setSize = 1;
    g_qrndLinkFd = -1;
    g_qrndSeqno = 0;
    logInfo("[qrnd]: QRND Proxy Connected. \n");

    while (g_childRunning) {
        // Shutdown timers started by this child end as zombies until reaped.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Packets the vNIC websocket already took in wake no poll: while any
        // wait, the link is served as readable without waiting.
        bool pending = g_setSize == 2 && vnicPending(g_qrndLinkFd);
        // The 10-second limit also brings the loop back to reap finished timers when both sides
        // are quiet.
        int rc = poll(g_set, static_cast<nfds_t>(g_setSize), pending ? 0 : 10000);
        if (rc >= 0 && pending) {
            g_set[1].revents |= POLLIN;
            // A poll without waiting may well return 0, which would skip the round below although
            // packets are waiting.
            rc = 1;
        }
        if (rc < 0) {
            logQrndDebug("qrnd_forward(): poll failed - rc [%d] - errno [%d]. Sleeping for 5 "
                         "seconds before exit.\n",
                         rc, errno);
            close(agentFd);
            if (g_qrndLinkFd != -1)
                go_bye(g_qrndLinkFd, false);
            zavPauseMs(5000);
            childExit(1);
        }
        if (rc == 0)
            continue;
        // Both entries are checked for a hang-up before either is read, so losing the agent or the
        // link ends the child first.
        for (int i = 0; i < g_setSize; ++i) {
            if (g_set[i].revents & (POLLERR | POLLHUP)) {
                logQrndDebug("Received POLLHUP on fd_index[%d] fd[%d]  numfds [%d].  Exit "
                             "qrnd.\n",
                             i, g_set[i].fd, g_setSize);
                hangUp(agentFd);
            }
        }
        // The set can grow while it is handled (the link opens on the
        // agent's Open); new entries wait for the next poll.
        int ready = g_setSize;
        for (int i = 0; i < ready; ++i) {
            if (!(g_set[i].revents & POLLIN))
                continue;
            // Entry 1 is the link and entry 0 the agent. Here only -1 is fatal: proxy_bmc returns
            // 0 for a packet it dropped, and the relay carries on.
            if (i == 1) {
                rc = proxy_bmc(g_qrndLinkFd, agentFd);
                if (rc == -1) {
                    logQrndDebug("proxy_bmc error %d\n", rc);
                    go_bye(g_qrndLinkFd, false);
                    close(agentFd);
                    zavPauseMs(2000);
                    childExit(1);
                }
            } else {
                rc = proxy_socket(agentFd, g_qrndLinkFd);
                if (rc == 0) {
                    // The agent closed its side: poll would go on reporting
                    // it readable, so it ends the child as a hang-up does.
                    logQrndDebug("proxy_socket: end of stream from the agent.  Exit qrnd.\n");
                    hangUp(agentFd);
                }
                if (rc == -1) {
                    logQrndDebug("proxy_socket error %d\n", rc);
                    close(agentFd);
                    if (g_qrndLinkFd != -1)
                        go_bye(g_qrndLinkFd, false);
                    zavPauseMs(2000);
                    childExit(1);
                }
            }
            usleep(250);
        }
    }
    close(agentFd);
    childExit(0);
}

// Leaves no previous child running and sets the pid to -1. It is used before each fork and when
// the daemon stops, and may block for about three seconds, or longer if the child is slow to die
// after SIGKILL.
void stopPreviousChild(pid_t& child) {
    if (child == -1)
        return;
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    // 0 means still running. A pid or -1 both mean there is nothing left to stop.
    if (r != 0) {
        logQrndDebug("qrnd_forward(): previous child [%d] already exited; reaped.\n", child);
        child = -1;
        return;
    }
    logQrndDebug("qrnd_forward(): previous child [%d] still running; enforcing single-child "
                 "policy.\n",
                 child);
    kill(child, SIGTERM);
    for (int i = 0; i < 3; ++i) {
        zavPauseMs(1000);
        if (waitpid(child, &status, WNOHANG) != 0) {
            logQrndDebug("qrnd_forward(): previous child [%d] exited after SIGTERM.\n", child);
            child = -1;
            return;
        }
    }
    logQrndDebug("qrnd_forward(): previous child [%d] still alive after SIGTERM; sending "
                 "SIGKILL.\n",
                 child);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    child = -1;
}

} // namespace

extern "C" {

// Wraps one AgentX PDU in a link packet and writes it. It returns 0, or -1 when the size is out of
// range, the link is not open or the write fails or falls short.
int bmc_send(int linkFd, const uint8_t* pdu, int length) {
    if (length > kMaxAgentxPdu || length < 0) {
        errno = EMSGSIZE;
        logInfo("bmc_send ERROR: input size [%d] is grtr agentx pkt sz [%d]", length,
                kMaxAgentxPdu);
        return -1;
    }
    if (linkFd == -1) {
        errno = ENOTCONN;
        logInfo("bmc_send: errno = [0x%x] ", errno);
        return -1;
    }
    uint8_t packet[kMaxPacket] = {0};
    // Header and PDU are rounded up to a multiple of 16: 41 bytes become 48, and 48 stay 48. The
    // zeroed buffer supplies the padding, and the header carries the PDU's real length.
    int size = (length + kHeaderSize + 15) & ~15;
    uint8_t type = length > 1 ? pdu[1] : 0;
    // The sequence number is cut to 16 bits, so 65535 is followed by 0.
    QRND_LINK_PACKET h{static_cast<uint16_t>(size),
                       static_cast<uint16_t>(g_qrndSeqno++),
                       type == kAgentxResponse ? QRND_CMD_AGENTX_RESPONSE : QRND_CMD_AGENTX,
                       kSvc,
                       0,
                       static_cast<uint32_t>(length)};
    memcpy(packet, &h, sizeof h);
    memcpy(packet + kHeaderSize, pdu, static_cast<size_t>(length));
    dumpLinkPacket(packet, size);
    dump_agentx(pdu, length);
    int rc;
    // A busy link is retried each millisecond with the same packet, so the retries use up no
    // further sequence numbers.
    while ((rc = writeMP(linkFd, packet, size)) < 0 && errno == EBUSY)
        zavPauseMs(1);
    if (rc < 0)
        return -1;
    // A partly written packet counts as a failure, and the rest is not sent on.
    if (rc < size) {
        logInfo("bmc_send ERROR: rc [%d] gtr-eq 0 and less len [%d]", rc, size);
        errno = ECOMM;
        return -1;
    }
    zavPauseMs(10);
    return 0;
}

// Returns 0 when the agent closed its side, -1 on a receive or relay error and 1 otherwise. The
// link argument is unused because relayPdu works with g_qrndLinkFd, which may be set only while
// this very data is being handled.
int proxy_socket(int agentFd, int /*linkFd*/) {
    ssize_t n = recv(agentFd, g_fromAgent.space(), g_fromAgent.room(), 0);
    if (n == 0)
        return 0;
    if (n < 0) {
        logInfo(" proxy_socket socket recv() error.  Return -1.\n");
        return -1;
    }
    // Bytes of an unfinished PDU stay in g_fromAgent for the next call. An oversized PDU is
    // skipped without failing the call, so the connection lives on.
    int rc = g_fromAgent.take(
        static_cast<size_t>(n),
        [agentFd](uint8_t* pdu, size_t length) { return relayPdu(agentFd, pdu, length); },
        [](uint64_t) {
            logQrndDebug("proxy_socket: p_count exceeds MAX AgentX Pkt Size. Ignoring, not "
                         "sending to bmc, and returning success..\n");
        });
    if (rc != 0) {
        logInfo("proxy_socket: bmc_send_error.  Return -1.\n");
        return -1;
    }
    return 1;
}

int proxy_bmc(int linkFd, int agentFd) {
    static uint8_t pdu[kMaxPacket];
    int length = link_recv(linkFd, pdu);
    if (length <= 0)
        return 0;
    // Only whole PDUs keep the agent's stream in step.
    uint64_t declared = length >= kAgentxHeaderSize ? agentxPduLength(pdu) : 0;
    // A packet shorter than an AgentX header has a declared length of 0 and is dropped here too. A
    // PDU with 8 payload bytes passes if 28 arrived, the header being 20.
    if (declared != static_cast<uint64_t>(length)) {
        logInfo("proxy_bmc(): AgentX PDU of %d bytes declares %llu; dropped.\n", length,
                static_cast<unsigned long long>(declared));
        return 0;
    }
    logQrndDebug("proxy_bmc() call send() to zavd socket...\n");
    if (g_klixDumpEnabled || g_agentxDumpEnabled)
        logQrndDebug("proxy_bmc(): %s: sending %d bytes\n", "AgentX", length);
    // MSG_NOSIGNAL turns a closed agent socket into an error return, which makes relayChild say
    // goodbye on the link and exit.
    if (send(agentFd, pdu, static_cast<size_t>(length), MSG_NOSIGNAL) < 0) {
        logInfo("proxy_bmc(): socket send.  Return -1.\n");
        return -1;
    }
    return 1;
}

// The parent's endless accept loop; it leaves only through exit. Socket, bind and listen failures
// end it with status 1.
void qrnd_forward(void) {
    int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        perror("socket");
        exit(1);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kAgentSocket);
    // bind fails if a socket file from an earlier run is still there.
    unlink(kAgentSocket);
    socklen_t addrLen = static_cast<socklen_t>(sizeof addr.sun_family + strlen(addr.sun_path));
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        perror("bind");
        exit(1);
    }
    if (listen(listenFd, kListenBacklog) != 0) {
        perror("listen");
        exit(1);
    }
    // Memory and file both start at zero, so the refusals counted belong to this run of the
    // daemon.
    g_noVyrHello = 0;
    writeHelloCounter(kHelloCounterFile, 0);
    // If SIGCHLD were inherited as ignored, children would vanish on exit and waitpid could not
    // report them.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    initShutdownTimerRecord();
    logQrndDebug("QRN main forward mode:  Waiting for a connection...\n");

    sigset_t waitMask;
    catchStopSignals(&waitMask);

    pid_t child = -1;
    for (;;) {
        pollfd waiting{listenFd, POLLIN, 0};
        // joxdv's token is offered each second to a reader that came anew.
        timespec second{1, 0};
        // ppoll puts waitMask in force and starts waiting in one step. With no token FIFO active
        // it waits without a limit, and a stop signal still wakes it with EINTR.
        int ready = ppoll(&waiting, 1, tokenFifoActive() ? &second : nullptr, &waitMask);
        tokenFifoService();
        // Tested before the EINTR check below, which would otherwise go straight back to waiting.
        if (g_stopRequested) {
            // The relay child goes with the daemon; a shutdown timer the BMC
            // asked for is left to run.
            logInfo("qrnd: stop requested; ending the relay child.\n");
            stopPreviousChild(child);
            exit(0);
        }
        if ((ready < 0 && errno == EINTR) || ready == 0)
            continue;
        int agentFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (agentFd < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            exit(1);
        }
        if (!peerIsRoot(agentFd, "qrnd_forward()")) {
            close(agentFd);
            continue;
        }
        // Picks up what the last child wrote; if the file cannot be read, the count already held
        // stays.
        readHelloCounter(kHelloCounterFile, &g_noVyrHello);
        logQrndDebug("qrnd_forward(): no_vyr_hello count is [%d] \n", g_noVyrHello);
        // The count must exceed the limit, so reaching it exactly still allows one more child.
        // Beyond it the alert is logged and appended, the shutdown marker is created and the
        // daemon ends with status 0.
        if (g_noVyrHello > kRefusedHelloLimit) {
            logWithPriority(LOG_ALERT, "%s", kVyrAlert);
            logWithPriority(LOG_ERR, "%s", kVyrAlert);
            appendHelloAlert(kHelloCounterFile, kVyrAlert);
            zav::marker::create(zav::marker::kZavShutdown);
            exit(0);
        }
        stopPreviousChild(child);
        // Renewed here rather than in the child, so each child's session is
        // known to the parent and logged out when the next child comes.
        bool renewed = !(g_isVyr7OrAbove && g_restarts > 0) || renewSessionForChild(g_restarts);
        pid_t pid = fork();
        if (pid < 0) {
            logInfo("qrnd_forward(): fork() failed errno [%d].\n", errno);
            close(agentFd);
            // The agent's connection is dropped and the daemon keeps listening; child is already
            // -1 from the stop above.
            continue;
        }
        if (pid == 0) {
            // If the session could not be renewed, the child ends at once and the agent sees its
            // connection closed.
            if (!renewed) {
                close(agentFd);
                childExit(0);
            }
            relayChild(listenFd, agentFd);
        }
        // The child has its own copy. If the parent kept this one open, the agent would not see
        // the connection end when the child exits.
        close(agentFd);
        child = pid;
        // Counted after the fork, so the first child runs with 0 and needs no renewal, while later
        // ones on a vyr7 host do.
        ++g_restarts;
    }
}
}
