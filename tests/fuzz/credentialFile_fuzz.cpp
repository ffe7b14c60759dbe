// The credential file reader on arbitrary file contents.
#include "credentials.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* path = "/tmp/fuzz-credentials.txt";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!whole)
        return 0;
    KLIX_CREDENTIALS record{};
    if (LoadCredentialsFromFile(&record, path) == CVSRV_RC_Success) {
        if (record.User.pszUserName == nullptr || record.User.pszPassword == nullptr)
            __builtin_trap();
    }
    FreeCredentials(&record);
    return 0;
}
