#include "markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zav::marker {

void create(const char* path) {
    // No O_TRUNC: like "touch", an existing marker keeps its content.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

int remove(const char* path) {
    return unlink(path) == 0 ? 0 : -1;
}

} // namespace zav::marker

using namespace zav;

extern "C" {

int isQrnrevRunning(void) {
    return marker::exists(marker::kQrnrevRunning) ? 1 : 0;
}

void setQrnrevRunning(void) {
    if (!marker::exists(marker::kQrnrevRunning))
        marker::create(marker::kQrnrevRunning);
}

int clearQrnrevRunning(void) {
    return marker::remove(marker::kQrnrevRunning);
}

void requestQrnrevStop(void) {
    marker::create(marker::kQrnrevZavStop);
    marker::create(marker::kQrnrevBmcStop);
}

int isQrnrevZavStop(void) {
    return marker::exists(marker::kQrnrevZavStop) ? 1 : 0;
}
int isQrnrevBmcStop(void) {
    return marker::exists(marker::kQrnrevBmcStop) ? 1 : 0;
}
int clearQrnrevZavStop(void) {
    return marker::remove(marker::kQrnrevZavStop);
}
int clearQrnrevBmcStop(void) {
    return marker::remove(marker::kQrnrevBmcStop);
}
}
