// Ending the process on a fatal condition. The agent's statuses are named in
// core/exit_status.h, which is the only caller.
//
// Stateless; may be called from any thread.
#pragma once

namespace nas {

// Ends the process at once with `status`. Nothing is unwound: other threads
// may still be using the long-lived objects, so no destructor must run.
[[noreturn]] void exitProcess(int status);

}  // namespace nas
