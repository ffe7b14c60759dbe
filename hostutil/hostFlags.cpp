#include "hostFlags.h"

int g_isVyr7OrAbove = 0;
