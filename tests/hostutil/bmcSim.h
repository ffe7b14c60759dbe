// Starts the test bed's BMC simulator for one test and reads its records.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zavtest {

class BmcSim {
  public:
    explicit BmcSim(int generation, const std::string& stateDir = "/run/testbed/bmc-unit")
        : m_dir(stateDir) {
        const char* testbed = std::getenv("ZAV_TESTBED");
        if (testbed == nullptr)
            throw std::runtime_error("not inside the sandbox");
        std::string sim = std::string(testbed) + "/bmcsim/bmcsim.py";
        std::system(("rm -rf " + m_dir).c_str());
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            std::string gen = std::to_string(generation), fd = std::to_string(ready[1]);
            execl("/usr/bin/python3", "python3", "-I", sim.c_str(), "--generation", gen.c_str(),
                  "--state-dir", m_dir.c_str(), "--ready-fd", fd.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(ready[1]);
        char line[16] = {0};
        ssize_t got = read(ready[0], line, sizeof line - 1);
        close(ready[0]);
        if (got <= 0 || std::string(line) != "ready\n")
            throw std::runtime_error("BMC simulator did not start");
    }
    ~BmcSim() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    BmcSim(const BmcSim&) = delete;
    BmcSim& operator=(const BmcSim&) = delete;

    // Replaces the settings with these (the simulator's defaults fill in the
    // rest) and waits until the simulator has picked them up.
    void control(const std::string& json) {
        writeFile("control.json", json);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    void variables(const std::string& json) { writeFile("variables.json", json); }
    std::string variables() const { return readFile("variables.json"); }

    // Logged events, one JSON text each, that contain every given fragment.
    std::vector<std::string> requests(const std::vector<std::string>& fragments = {}) const {
        std::vector<std::string> out;
        std::istringstream in(readFile("requests.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            bool all = true;
            for (const std::string& f : fragments)
                all = all && line.find(f) != std::string::npos;
            if (all)
                out.push_back(line);
        }
        return out;
    }
    // In place: the simulator keeps the log open for appending.
    void clearRequests() { std::ofstream(m_dir + "/requests.jsonl", std::ios::trunc); }

    // The number a field holds in a logged event ("device": 4 -> 4), or -1.
    static long field(const std::string& entry, const std::string& name) {
        std::smatch m;
        std::regex re("\"" + name + "\": (-?\\d+)");
        return std::regex_search(entry, m, re) ? std::stol(m[1]) : -1;
    }
    static std::string text(const std::string& entry, const std::string& name) {
        std::smatch m;
        std::regex re("\"" + name + "\": \"([^\"]*)\"");
        return std::regex_search(entry, m, re) ? std::string(m[1]) : std::string();
    }

  private:
    void writeFile(const std::string& name, const std::string& content) {
        std::string tmp = m_dir + "/" + name + ".tmp";
        std::ofstream(tmp) << content;
        std::rename(tmp.c_str(), (m_dir + "/" + name).c_str());
    }
    std::string readFile(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
    pid_t m_pid = -1;
};

} // namespace zavtest
