/*
 * Returns a monotonic millisecond timestamp, unaffected by wall-clock changes.
 */
#include "midi/midi.h"

#include <time.h>

long long nowms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Nanoseconds truncate: 1.9999 seconds gives 1999 ms.
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}
