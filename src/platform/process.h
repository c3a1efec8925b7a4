// Ending the process on a fatal condition.
#pragma once

namespace nas {

// Ends the process at once with `status`. Nothing is unwound: other threads
// may still be using the long-lived objects, so no destructor must run.
[[noreturn]] void exitProcess(int status);

}  // namespace nas
