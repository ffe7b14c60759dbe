// The TLS client socket against openssl s_server: protocol floor, SNI,
// self-signed certificates, key-exchange groups and the offer report.
#include "netSocket.h"
#include "redfishTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Tls : public zavtest::RedfishSimTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 "
                              "-nodes -keyout /tmp/tls-key.pem -out /tmp/tls-cert.pem -days 2 "
                              "-subj /CN=selfsigned >/dev/null 2>&1"),
                  0);
        // A host name for SNI, inside the sandbox's own /etc.
        std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 vyr.test\n";
    }
    // openssl s_server on 127.0.0.1:port with these extra arguments; its
    // trace goes to a file.
    void Serve(uint16_t port, std::vector<std::string> extra) {
        std::vector<std::string> args = {"openssl",  "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-cert",    "/tmp/tls-cert.pem",
                                         "-key",     "/tmp/tls-key.pem",
                                         "-www",     "-trace"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::remove(kTrace);
        m_server = fork();
        if (m_server == 0) {
            int fd = open(kTrace, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100 && Trace().find("ACCEPT") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void StopServer() {
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            waitpid(m_server, nullptr, 0);
            m_server = -1;
        }
    }
    void TearDown() override {
        StopServer();
        RedfishSimTest::TearDown();
    }
    static std::string Trace() {
        std::ifstream f(kTrace);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static constexpr const char* kTrace = "/tmp/s_server.trace";
    pid_t m_server = -1;
};

TEST_F(Tls, SniOnlyForHostNamesAndSelfSignedAccepted) {
    const struct {
        const char* host;
        bool sni;
    } cases[] = {{"vyr.test", true}, {"127.0.0.1", false}};
    for (const auto& t : cases) {
        Serve(14443, {});
        cvsrv::NetSocket s;
        ASSERT_EQ(s.Connect(t.host, 14443, true), 0) << t.host;
        ASSERT_EQ(s.WriteText("GET / HTTP/1.0\r\n\r\n"), 0);
        ASSERT_EQ(s.Flush(), 0);
        cvsrv::String line;
        ASSERT_EQ(s.ReadLine(line), 0);
        EXPECT_EQ(line.ToStdString().rfind("HTTP/1.0 200", 0), 0u) << line.c_str();
        EXPECT_EQ(s.Connect(t.host, 14443, true), CVSRV_RC_InvalidOperation);
        s.Close();
        StopServer();
        std::string trace = Trace();
        EXPECT_EQ(trace.find("server_name") != std::string::npos, t.sni) << t.host;
        if (t.sni) {
            EXPECT_NE(trace.find("vyr.test"), std::string::npos);
        }
    }
    std::string debug = DebugText();
    EXPECT_NE(debug.find("NetSocket::Connect: TLS negotiated: protocol=TLSv1.3"), std::string::npos);
    EXPECT_NE(debug.find("self-signed certificate"), std::string::npos) << debug;
}

TEST_F(Tls, Tls11OnlyServerFailsWithTheOfferReport) {
    // Without the lower level OpenSSL 3.0's server aborts every handshake.
    Serve(14444, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    cvsrv::NetSocket s;
    EXPECT_EQ(s.Connect("127.0.0.1", 14444, true), CVSRV_RC_CantConnect);
    // The chain stays until Close; the next write is what fails.
    EXPECT_TRUE(s.IsConnected());
    std::string debug = DebugText();
    for (const char* line :
         {"NetSocket::Connect: BIO_do_handshake failed", "client offered the following:",
          "NetSocket::Connect:   SNI host: (none)", "NetSocket::Connect:   min/max protocol:",
          "client cipher(s) offered:", "sig=ECDSA hash=SHA384 (0x0503)"})
        EXPECT_NE(debug.find(line), std::string::npos) << line << "\n" << debug;
    s.Close();
    EXPECT_FALSE(s.IsConnected());
}

TEST_F(Tls, OneGroupServerAndTheClassicalLists) {
    Serve(14445, {"-groups", "secp384r1"});
    cvsrv::NetSocket s;
    ASSERT_EQ(s.Connect("127.0.0.1", 14445, true), 0);
    s.Close();
    std::string debug = DebugText();
    EXPECT_NE(debug.find("TLS negotiated group: secp384r1"), std::string::npos) << debug;
#if OPENSSL_VERSION_NUMBER < 0x30500000L
    // OpenSSL before 3.5 refuses the lists with the post-quantum names.
    EXPECT_NE(debug.find("SSL_CTX_set1_groups_list failed; CNSA2 (SecP384r1MLKEM1024) group may "
                         "be unavailable"),
              std::string::npos);
    EXPECT_NE(debug.find("SSL_CTX_set1_sigalgs_list failed; CNSA2 (ML-DSA) signature algorithms"),
              std::string::npos);
#endif
}

TEST_F(Tls, Port443IsAlwaysTls) {
    Serve(443, {});
    cvsrv::NetSocket s;
    ASSERT_EQ(s.Connect("127.0.0.1", 443, false), 0);
    s.Close();
    EXPECT_NE(DebugText().find("TLS negotiated"), std::string::npos);
    EXPECT_EQ(s.Connect("", 443, false), CVSRV_RC_InvalidParameter);
    EXPECT_EQ(s.Connect("127.0.0.1", 0, false), CVSRV_RC_InvalidParameter);
}

} // namespace
