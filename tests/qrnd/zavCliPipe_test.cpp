// The request pipe, the reply FIFOs and the token FIFO, driven with bytes
// built here by hand (not with the structs under test).
#include "zavCliPipe.h"

#include "../hostutil/syslogCapture.h"
#include "logging.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

static std::atomic<unsigned long> g_pausedMs{0};
extern "C" void __wrap_zavPauseMs(unsigned ms) {
    g_pausedMs += ms;
}

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes header(uint8_t first, uint16_t code, uint32_t size, uint32_t pid) {
    Bytes b;
    put(b, first, 1);
    put(b, 0, 2);
    put(b, code, 2);
    put(b, size, 4);
    put(b, pid, 4);
    put(b, 0, 4);
    return b;
}

Bytes loginPayload(const std::string& user, const std::string& password) {
    Bytes b;
    put(b, 0, 8);
    put(b, user.size(), 8);
    put(b, user.size(), 8);
    put(b, password.size(), 8);
    b.insert(b.end(), user.begin(), user.end());
    b.insert(b.end(), password.begin(), password.end());
    return b;
}

Bytes request(uint16_t code, uint32_t pid, const std::string& user, const std::string& pw) {
    Bytes p = loginPayload(user, pw);
    Bytes b = header(9, code, static_cast<uint32_t>(p.size()), pid);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

int openRequestWriter() {
    for (int i = 0; i < 500; ++i) {
        int fd = open(kZavRequestFifo, O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void writeBytes(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// A client's reply FIFO with a reader that collects one reply.
struct ReplyReader {
    explicit ReplyReader(long pid) : path(replyFifoPath(pid)) {
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~ReplyReader() {
        close(fd);
        unlink(path.c_str());
    }
    // The 25 reply bytes, or fewer when none came within the wait.
    Bytes take(int waitMs = 8000) {
        Bytes got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (got.size() < 25 && std::chrono::steady_clock::now() < until) {
            uint8_t buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    }
    std::string path;
    int fd = -1;
};

Bytes replyBytes(int32_t status, int32_t detail) {
    Bytes b = header(9, 0, 8, 0);
    put(b, static_cast<uint32_t>(status), 4);
    put(b, static_cast<uint32_t>(detail), 4);
    return b;
}

struct BadCase {
    const char* name;
    Bytes bytes;
    bool answered; // the header came whole, so its sender is known
};

Bytes withSize(Bytes b, uint32_t declared) {
    for (int i = 0; i < 4; ++i)
        b[5 + i] = static_cast<uint8_t>(declared >> (8 * i));
    return b;
}

Bytes badRanges() {
    Bytes p = loginPayload("admin", "pw");
    p[24] = 0xFF; // password length runs past the payload
    Bytes b = header(9, 259, static_cast<uint32_t>(p.size()), 4242);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes overflowingRanges() {
    Bytes p = loginPayload("admin", "pw");
    for (int i = 0; i < 8; ++i) {
        p[i] = 0xFF;      // user offset near 2^64
        p[8 + i] = 0x00;
    }
    p[8] = 2; // offset + length wraps to 1
    Bytes b = header(9, 259, static_cast<uint32_t>(p.size()), 4242);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Each bad message is dropped and answered (-1, 0) where its sender is
// known; the good request after it is then served.
TEST(RequestPipe, BadMessagesAreDroppedAndTheNextRequestServed) {
    Bytes first8 = request(259, 4242, "admin", "pw");
    first8[0] = 8;
    Bytes cut = request(259, 4242, "admin", "pw");
    cut.resize(17 + 10);
    std::vector<BadCase> cases = {
        {"code 262", request(262, 4242, "admin", "pw"), true},
        {"payload 70000", withSize(header(9, 259, 0, 4242), 70000), true},
        {"ranges past payload", badRanges(), true},
        {"ranges wrapping", overflowingRanges(), true},
        {"first byte 8", first8, true},
        {"cut payload", cut, true},
        {"cut header", Bytes{9, 0, 0}, false},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyReader reply(4242);
        auto packet = newMessagePacket();
        auto served = std::async(std::launch::async,
                                 [&] { return waitForZAVCliData(kZavRequestFifo, packet.get()); });
        int fd = openRequestWriter();
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(stat(kZavRequestFifo, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        writeBytes(fd, c.bytes);
        if (c.answered)
            EXPECT_EQ(reply.take(), replyBytes(-1, 0));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        writeBytes(fd, request(259, 4243, "root", "secret"));
        ASSERT_TRUE(served.get());
        close(fd);
        EXPECT_EQ(+packet->header.messageCode, 259);
        EXPECT_EQ(+packet->clientPID, 4243u);
        ZavSecret user, password;
        ASSERT_TRUE(getLoginInfo(packet.get(), &user, &password));
        EXPECT_STREQ(user.c_str(), "root");
        EXPECT_STREQ(password.c_str(), "secret");
        EXPECT_NE(access(kZavRequestFifo, F_OK), 0) << "the FIFO goes with the wait";
    }
}

TEST(RequestPipe, HeaderAndPayloadOneSecondApartAreServed) {
    auto packet = newMessagePacket();
    auto served = std::async(std::launch::async,
                             [&] { return waitForZAVCliData(kZavRequestFifo, packet.get()); });
    int fd = openRequestWriter();
    ASSERT_GE(fd, 0);
    Bytes whole = request(260, 77, "admin", "password");
    writeBytes(fd, Bytes(whole.begin(), whole.begin() + 17));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    writeBytes(fd, Bytes(whole.begin() + 17, whole.end()));
    ASSERT_TRUE(served.get());
    close(fd);
    EXPECT_EQ(+packet->header.messageCode, 260);
    EXPECT_EQ(+packet->header.payloadSize, whole.size() - 17);
}

TEST(ReplyFifo, WireBytesAndTheDetailOfEachOutcome) {
    struct Case {
        uint16_t code;
        bool created;
        int32_t detail;
    } cases[] = {{259, false, 0}, {261, true, 0}, {260, true, -1}, {260, false, -2}};
    for (const Case& c : cases) {
        ReplyReader reply(5151);
        sendCreateAppAccountResponse(5151, c.code, c.created);
        EXPECT_EQ(reply.take(), replyBytes(0, c.detail)) << c.code;
    }
}

TEST(ReplyFifo, AGoneClientCostsFiveSecondsThenTheReplyIsDropped) {
    std::string path = replyFifoPath(6161);
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); // no reader
    g_pausedMs = 0;
    sendClientResponse(6161, -1, 0);
    EXPECT_GE(g_pausedMs.load(), 4900u);
    EXPECT_LE(g_pausedMs.load(), 5100u);
    EXPECT_TRUE(zavtest::findSyslog("reply dropped"));
    unlink(path.c_str());
}

// Nothing is written through a planted link or into a planted file.
TEST(FifoSafety, PlantedPathsAreNeitherFollowedNorWritten) {
    const char* target = "/tmp/zav-planted-target";
    for (bool symlinked : {true, false}) {
        SCOPED_TRACE(symlinked ? "symlink" : "regular file");
        for (std::string path : {replyFifoPath(7171), std::string(kZavTokenFifo)}) {
            unlink(path.c_str());
            unlink(target);
            ASSERT_EQ(mkfifo(target, 0600), 0);
            int targetReader = open(target, O_RDONLY | O_NONBLOCK);
            if (symlinked) {
                ASSERT_EQ(symlink(target, path.c_str()), 0);
            } else {
                close(targetReader);
                unlink(target);
                targetReader = -1;
                int f = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                close(f);
            }
            if (path == kZavTokenFifo) {
                send_token("tok-123");
                struct stat st {};
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "made anew";
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            } else {
                sendClientResponse(7171, 0, 0);
                struct stat st {};
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                if (!symlinked) {
                    EXPECT_EQ(st.st_size, 0);
                }
            }
            if (targetReader >= 0) {
                char buf[64];
                EXPECT_LE(read(targetReader, buf, sizeof buf), 0) << path;
                close(targetReader);
            }
            unlink(path.c_str());
            unlink(target);
        }
    }
    // createFifo removes only a FIFO.
    int f = open("/tmp/zav-not-a-fifo", O_WRONLY | O_CREAT, 0644);
    close(f);
    EXPECT_FALSE(createFifo("/tmp/zav-not-a-fifo"));
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/zav-not-a-fifo", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink("/tmp/zav-not-a-fifo");
}

// Lines of earlier tests may still be on their way: wait for our own mark.
void settleSyslog(const char* mark) {
    logInfo("%s", mark);
    ASSERT_TRUE(zavtest::findSyslog(mark));
}

size_t countSyslog(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : zavtest::readSyslog())
        n += line.msg.find(needle) != std::string::npos;
    return n;
}

TEST(TokenFifo, NoReaderGivesSixLinesThenEveryNewReaderGetsTheToken) {
    unlink(kZavTokenFifo);
    settleSyslog("token test starts");
    size_t before = countSyslog("QRND send_token: No reader, retrying...");
    g_pausedMs = 0;
    send_token("session-token-1");
    settleSyslog("token test sent");
    EXPECT_EQ(countSyslog("QRND send_token: No reader, retrying...") - before, 6u);
    EXPECT_EQ(g_pausedMs.load(), 59000u);
    EXPECT_TRUE(zavtest::findSyslog("(0 attempts left)"));
    EXPECT_TRUE(zavtest::findSyslog("QRND: Failed to open FIFO for writing after retries"));
    ASSERT_TRUE(tokenFifoActive());

    // A reader as joxdv reads: one read, then close; and again after a restart.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = open(kZavTokenFifo, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        tokenFifoService();
        tokenFifoService(); // still unread: not written twice
        char buf[64] = {};
        ssize_t n = read(fd, buf, sizeof buf);
        ASSERT_EQ(n, 16);
        EXPECT_EQ(std::string(buf, 16), std::string("session-token-1\0", 16));
        close(fd);
    }
}

} // namespace
