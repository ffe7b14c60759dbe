// The one way the procedural code runs a host command and reads its output.
// A fixed command text may go through the shell (pipelines included); a
// command that carries names from other commands' output runs from an
// argument vector, with no shell in between.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

namespace zav::host {

class HostCommand {
  public:
    HostCommand() = default;
    ~HostCommand();
    HostCommand(const HostCommand&) = delete;
    HostCommand& operator=(const HostCommand&) = delete;

    // Fixed command text for /bin/sh; it must hold no outside data.
    bool startShell(const char* command);
    // argv[0] is an absolute path; argv ends with nullptr.
    bool startArgv(const char* const* argv);

    bool started() const { return m_out != nullptr; }

    // Next output line without its line feed, cut to size - 1 characters
    // (the rest of a longer line is dropped, so one long line never turns
    // into several). False at the end of the output.
    bool readLine(char* buf, size_t size);
    // Raw output bytes until size bytes or the end of the output: the count.
    size_t readBytes(void* buf, size_t size);

    // Waits for the command: its exit status, or -1 when it was not started
    // or did not exit normally.
    int finish();

  private:
    FILE* m_out = nullptr;
    pid_t m_pid = -1; // -1 for a shell command (popen owns the child)
};

// First number of a fixed command's first output line ("... | wc -l"), 0
// when it prints none. False only when the command cannot be started.
bool commandNumber(const char* command, long* value);

// A device path the agent may hand to a command or open: under
// /vmfs/devices/, no "..", at most 255 characters.
bool safeDevfsPath(const char* path);

} // namespace zav::host
