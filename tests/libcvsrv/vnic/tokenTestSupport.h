// The token store's test helpers: a swtpm for one test on the socket
// transport's default port (its state in an empty folder), whole-file reads
// and writes, and a command's output.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavtest {

inline std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void writeAll(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// The command's standard output without its trailing white space (the test's
// own fixed command lines only).
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

class Swtpm {
  public:
    Swtpm() {
        std::filesystem::remove_all("/tmp/swtpm");
        std::filesystem::create_directories("/tmp/swtpm");
        m_pid = fork();
        if (m_pid == 0) {
            execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", "type=tcp,port=2321", "--ctrl",
                   "type=tcp,port=2322", "--tpmstate", "dir=/tmp/swtpm", "--flags",
                   "not-need-init,startup-clear", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(2321);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (up)
                return;
            usleep(20000);
        }
    }
    ~Swtpm() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

  private:
    pid_t m_pid = -1;
};

} // namespace zavtest
