/*
 * Writes why the agent ends, as a log entry or as plain error lines, then ends the process through
 * exitWith.
 */
#include "core/exit_status.h"

#include "platform/log.h"
#include "platform/process.h"

namespace nas {

void fatal(ExitStatus status, std::string_view line) {
  logEntry(line);
  exitWith(status);
}

void fatalPlain(ExitStatus status, std::string_view line) {
  plainErrorLine(line);
  exitWith(status);
}

void fatalPlain(ExitStatus status, const std::vector<std::string>& lines) {
  // An empty list writes nothing and still exits.
  for (const std::string& line : lines) plainErrorLine(line);
  exitWith(status);
}

void exitWith(ExitStatus status) { exitProcess(static_cast<int>(status)); }

}  // namespace nas
