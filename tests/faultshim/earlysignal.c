/* A preloaded library that sends its process SIGTERM while the process's
 * libraries start (from its constructor, before main), as a signal that
 * comes in the first moments of a program does. */
#include <signal.h>

__attribute__((constructor)) static void terminateEarly(void) { raise(SIGTERM); }
