#include "agentxStream.h"
#include "fakeBmcNode.h"
#include "qrndLink.h"
#include "relay.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace zavtest;

namespace {

struct Seen {
    std::vector<Bytes> pdus;
    std::vector<uint64_t> oversize;
};

// Feeds the stream in the given chunk sizes (the rest in one piece).
Seen feed(const Bytes& stream, const std::vector<size_t>& chunks) {
    qrnd::AgentxStream s;
    Seen seen;
    size_t at = 0;
    auto onPdu = [&](uint8_t* p, size_t n) {
        seen.pdus.emplace_back(p, p + n);
        return 0;
    };
    auto onOversize = [&](uint64_t n) { seen.oversize.push_back(n); };
    size_t i = 0;
    while (at < stream.size()) {
        size_t want = i < chunks.size() ? chunks[i++] : stream.size() - at;
        want = std::min({want, stream.size() - at, s.room()});
        memcpy(s.space(), stream.data() + at, want);
        at += want;
        EXPECT_EQ(s.take(want, onPdu, onOversize), 0);
    }
    return seen;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AgentxStream, RelaysWholePdusHoweverTheBytesArrive) {
    Bytes a = agentxPdu(5, 24, 1, 0x01), b = agentxPdu(18, 8, 2, 0x02);
    Bytes both = cat({a, b});
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
    } cases[] = {
        {"together", {}},
        {"header split", {7}},
        {"payload split", {30}},
        {"second split", {44 + 3}},
        {"one byte at a time", std::vector<size_t>(both.size(), 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen = feed(both, c.chunks);
        ASSERT_EQ(seen.pdus.size(), 2u);
        EXPECT_EQ(seen.pdus[0], a);
        EXPECT_EQ(seen.pdus[1], b);
        EXPECT_TRUE(seen.oversize.empty());
    }
}

TEST(AgentxStream, OversizedPduIsSkippedExactly) {
    // Its payload is made of bytes that would look like PDU headers.
    Bytes big = agentxPdu(18, 4980, 3, 0x01);
    Bytes after = agentxPdu(12, 16, 4, 0x05);
    Bytes stream = cat({agentxPdu(5, 4, 1), big, after});
    for (std::vector<size_t> chunks :
         {std::vector<size_t>{}, {24 + 100, 4000, 900}, {24 + 20, 4080, 4080}}) {
        Seen seen = feed(stream, chunks);
        EXPECT_EQ(seen.oversize, std::vector<uint64_t>{5000});
        ASSERT_EQ(seen.pdus.size(), 2u);
        EXPECT_EQ(seen.pdus[1], after);
    }
}

TEST(AgentxStream, NetworkByteOrderLengths) {
    Bytes p = agentxPdu(5, 0, 1);
    p[2] = 0x10;
    p.resize(20 + 12, 0);
    p[16] = 0, p[17] = 0, p[18] = 0, p[19] = 12;
    Seen seen = feed(cat({p, p}), {25});
    ASSERT_EQ(seen.pdus.size(), 2u);
    EXPECT_EQ(seen.pdus[0], p);
}

TEST(AgentxStream, StopsAtTheFirstFailure) {
    qrnd::AgentxStream s;
    Bytes two = cat({agentxPdu(5, 0, 1), agentxPdu(5, 0, 2)});
    memcpy(s.space(), two.data(), two.size());
    int calls = 0;
    EXPECT_EQ(
        s.take(
            two.size(), [&](uint8_t*, size_t) { return ++calls == 1 ? -1 : 0; }, [](uint64_t) {}),
        -1);
    EXPECT_EQ(calls, 1);
}

TEST(BmcSend, PacketLayout) {
    FakeBmcNode node;
    g_qrndSeqno = 0x10005;
    struct Case {
        uint8_t type;
        uint32_t payload;
        uint16_t cmd;
        uint16_t size;
    } cases[] = {
        {18, 8, 0x8094, 48}, {12, 12, 0x0094, 48}, {5, 0, 0x0094, 48}, {1, 13, 0x0094, 64}};
    for (const Case& c : cases) {
        Bytes pdu = agentxPdu(c.type, c.payload, 9, 0x33);
        uint16_t seq = static_cast<uint16_t>(g_qrndSeqno);
        ASSERT_EQ(bmc_send(node.hostFd(), pdu.data(), static_cast<int>(pdu.size())), 0);
        auto sent = node.next();
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->size(), c.size);
        EXPECT_EQ(get16(*sent, 0), c.size);
        EXPECT_EQ(get16(*sent, 2), seq);
        EXPECT_EQ(get16(*sent, 4), c.cmd);
        EXPECT_EQ(get16(*sent, 6), 13);
        EXPECT_EQ(get32(*sent, 8), 0u);
        EXPECT_EQ(get32(*sent, 12), pdu.size());
        EXPECT_EQ(Bytes(sent->begin() + 16, sent->begin() + 16 + pdu.size()), pdu);
        EXPECT_EQ(Bytes(sent->begin() + 16 + pdu.size(), sent->end()),
                  Bytes(c.size - 16 - pdu.size(), 0));
    }
    Bytes big = agentxPdu(18, 4061);
    errno = 0;
    EXPECT_EQ(bmc_send(node.hostFd(), big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(bmc_send(-1, big.data(), 20), -1);
    EXPECT_FALSE(node.next(50));
}

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HelloCounter, FileContents) {
    const char* path = "/tmp/qrnd-counter-test";
    unlink(path);
    int n = -5;
    EXPECT_EQ(qrnd::readHelloCounter(path, &n), -1);
    EXPECT_EQ(n, -5);
    ASSERT_EQ(qrnd::writeHelloCounter(path, 12), 0);
    ASSERT_EQ(qrnd::writeHelloCounter(path, 3), 0);
    EXPECT_EQ(slurp(path), "3 \n");
    EXPECT_EQ(qrnd::readHelloCounter(path, &n), 0);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(qrnd::appendHelloAlert(path, qrnd::kVyrAlert), 0);
    std::string text = slurp(path);
    EXPECT_EQ(text.rfind("3 \n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - strlen(qrnd::kVyrAlert)), qrnd::kVyrAlert);
    // One date line between them.
    std::string date = text.substr(3, text.size() - 3 - strlen(qrnd::kVyrAlert));
    EXPECT_EQ(std::count(date.begin(), date.end(), '\n'), 1);
    EXPECT_EQ(date.back(), '\n');

    // A link in the counter's place is not followed.
    unlink(path);
    ASSERT_EQ(symlink("/tmp/qrnd-counter-elsewhere", path), 0);
    EXPECT_EQ(qrnd::writeHelloCounter(path, 1), -1);
    struct stat st;
    EXPECT_NE(stat("/tmp/qrnd-counter-elsewhere", &st), 0);
    unlink(path);
}

TEST(SocketDir, MadeAndChecked) {
    system("rm -rf /tmp/sockdir-test && mkdir -p /tmp/sockdir-test");
    struct Case {
        const char* name;
        const char* setup;
        const char* dir;
        int rc;
        const char* made; // folder that must then exist with mode 0700
    } cases[] = {
        {"missing", "", "/tmp/sockdir-test/a", 0, "/tmp/sockdir-test/a"},
        {"existing", "mkdir -m 0755 /tmp/sockdir-test/b", "/tmp/sockdir-test/b", 0, nullptr},
        {"dangling link", "ln -s target /tmp/sockdir-test/c", "/tmp/sockdir-test/c", 0,
         "/tmp/sockdir-test/target"},
        {"group writable", "mkdir -m 0770 /tmp/sockdir-test/d", "/tmp/sockdir-test/d", -1, nullptr},
        {"link to a shared folder",
         "mkdir -m 1777 /tmp/sockdir-test/pub && ln -s pub /tmp/sockdir-test/e",
         "/tmp/sockdir-test/e", -1, nullptr},
        {"not root's", "mkdir -m 0700 /tmp/sockdir-test/f && chown 1000 /tmp/sockdir-test/f",
         "/tmp/sockdir-test/f", -1, nullptr},
        {"a file", "touch /tmp/sockdir-test/g", "/tmp/sockdir-test/g", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.setup) {
            ASSERT_EQ(system(c.setup), 0);
        }
        EXPECT_EQ(qrnd::prepareSocketDir(c.dir), c.rc);
        if (c.made != nullptr) {
            struct stat st;
            ASSERT_EQ(lstat(c.made, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

} // namespace
