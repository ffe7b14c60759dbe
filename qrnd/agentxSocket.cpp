#include "agentxSocket.h"

#include "logging.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace qrnd {

int prepareSocketDir(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (mkdir(dir, 0700) != 0 && errno != EEXIST)
            return -1;
    } else if (S_ISLNK(st.st_mode) && stat(dir, &st) != 0) {
        // A dangling link: make the folder it names.
        char target[PATH_MAX];
        ssize_t n = readlink(dir, target, sizeof target - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        char made[PATH_MAX * 2];
        if (target[0] == '/') {
            snprintf(made, sizeof made, "%s", target);
        } else {
            const char* slash = strrchr(dir, '/');
            int base = slash != nullptr ? static_cast<int>(slash - dir) : 0;
            snprintf(made, sizeof made, "%.*s/%s", base, dir, target);
        }
        if (mkdir(made, 0700) != 0 && errno != EEXIST)
            return -1;
    }
    // The socket goes into whatever the path resolves to: that folder must
    // be root's alone.
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr || lstat(resolved, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return -1;
    return 0;
}

bool peerIsRoot(int fd, const char* who) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        logWithPriority(LOG_ERR, "%s: cannot identify the AgentX peer, errno [%d]\n", who, errno);
        return false;
    }
    if (cred.uid != 0) {
        logWithPriority(LOG_ERR, "%s: refused AgentX connection from uid [%d] pid [%d]\n", who,
                        static_cast<int>(cred.uid), static_cast<int>(cred.pid));
        return false;
    }
    return true;
}

} // namespace qrnd
