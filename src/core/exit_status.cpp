#include "core/exit_status.h"

#include "platform/process.h"

namespace nas {

void exitWith(ExitStatus status) { exitProcess(static_cast<int>(status)); }

}  // namespace nas
