// qrndvrev, the reverse-mode proxy daemon.
#include "qrndvrev.h"

int main() {
    return proxy_bmc_rev();
}
