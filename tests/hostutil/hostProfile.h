// A host profile of the test's own under /tmp: commands.json and the files
// its answers print, selected for the fake host commands and the host
// version stand-in through ZAV_PROFILE.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zavtest {

class HostProfile {
  public:
    explicit HostProfile(const std::string& name) : dir_("/tmp/profiles/" + name) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = getenv("ZAV_PROFILE") ? getenv("ZAV_PROFILE") : "";
        setenv("ZAV_PROFILE", dir_.c_str(), 1);
        save();
    }
    ~HostProfile() { setenv("ZAV_PROFILE", old_.c_str(), 1); }

    // The command line prints text (exit status rc).
    void answer(const std::string& line, const std::string& text, int rc = 0) {
        // A file of its own per answer: answering a line again must not
        // overwrite another line's output.
        std::string file = "out" + std::to_string(files_++) + ".txt";
        write(file, text);
        commands_[line] = "{\"stdout\": \"" + file + "\", \"rc\": " + std::to_string(rc) + "}";
        save();
    }
    // The command line is answered by run(argv, profile_dir) of a Python file.
    void handler(const std::string& line, const std::string& file, const std::string& code) {
        write(file, code);
        commands_[line] = "{\"handler\": \"" + file + "\"}";
        save();
    }
    void write(const std::string& file, const std::string& text) {
        std::ofstream(dir_ + "/" + file, std::ios::binary) << text;
    }
    void version(const std::string& product, const std::string& version, const std::string& update,
                 const std::string& patch, int build) {
        write("vmkuser-version.txt", "product=" + product + "\nversion=" + version +
                                         "\nupdate=" + update + "\npatch=" + patch +
                                         "\nbuild=" + std::to_string(build) + "\n");
    }
    const std::string& dir() const { return dir_; }

  private:
    void save() {
        std::string json = "{";
        for (auto& [line, entry] : commands_)
            json += (json.size() > 1 ? ",\n\"" : "\n\"") + line + "\": " + entry;
        std::ofstream(dir_ + "/commands.json") << json << "\n}\n";
    }
    std::string dir_;
    std::string old_;
    std::map<std::string, std::string> commands_;
    int files_ = 0;
};

} // namespace zavtest
