// joxdv: the health-log daemon.
#include "joxdv.h"

int main() { return joxdvMain(); }
