/*
 * Ends the process through _exit, which runs no atexit handlers.
 */
#include "platform/process.h"

#include <unistd.h>

namespace nas {

void exitProcess(int status) { ::_exit(status); }

}  // namespace nas
