// The one SG_IO call of the ATA helpers, in a file of its own so tests can
// stand in for it at link time.
#include "scsiAta.h"

#include <sys/ioctl.h>

extern "C" int zav_sg_io(int fd, sg_io_hdr_t* request) { return ioctl(fd, SG_IO, request); }
