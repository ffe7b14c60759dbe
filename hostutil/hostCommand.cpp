#include "hostCommand.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zav::host {

HostCommand::~HostCommand() {
    finish();
}

bool HostCommand::startShell(const char* command) {
    if (started())
        return false;
    m_out = popen(command, "r");
    m_pid = -1;
    return m_out != nullptr;
}

bool HostCommand::startArgv(const char* const* argv) {
    if (started() || argv == nullptr || argv[0] == nullptr || argv[0][0] != '/')
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    m_out = fdopen(fds[0], "r");
    if (m_out == nullptr) {
        close(fds[0]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    m_pid = pid;
    return true;
}

bool HostCommand::readLine(char* buf, size_t size) {
    if (m_out == nullptr || size == 0)
        return false;
    size_t used = 0;
    int c;
    bool any = false;
    while ((c = getc(m_out)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (used + 1 < size)
            buf[used++] = static_cast<char>(c);
    }
    buf[used] = '\0';
    return any;
}

size_t HostCommand::readBytes(void* buf, size_t size) {
    if (m_out == nullptr)
        return 0;
    return fread(buf, 1, size, m_out);
}

int HostCommand::finish() {
    if (m_out == nullptr)
        return -1;
    int status;
    if (m_pid < 0) {
        status = pclose(m_out);
    } else {
        fclose(m_out);
        while (waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    m_out = nullptr;
    m_pid = -1;
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool commandNumber(const char* command, long* value) {
    HostCommand cmd;
    if (!cmd.startShell(command))
        return false;
    char line[128];
    *value = 0;
    if (cmd.readLine(line, sizeof line))
        *value = strtol(line, nullptr, 10);
    cmd.finish();
    return true;
}

bool safeDevfsPath(const char* path) {
    return path != nullptr && strncmp(path, "/vmfs/devices/", 14) == 0 &&
           strstr(path, "..") == nullptr && strnlen(path, 256) <= 255;
}

} // namespace zav::host
