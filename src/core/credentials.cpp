#include "core/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/socket_io.h"

namespace nas {

SecretResult secretFrom(const std::string& name, const EnvironmentLookup& environment) {
  SecretResult result;
  if (std::optional<std::string> value = environment(name)) {
    result.value = *value;
    if (value->empty()) result.emptyBecause = name + " is set but empty";
    return result;
  }
  std::optional<std::string> directory = environment("CREDENTIALS_DIRECTORY");
  if (!directory || directory->empty()) {
    result.emptyBecause = name + " is not set and no credentials directory was passed";
    return result;
  }

  const std::string path = *directory + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      result.problem = "credential " + path + " cannot be read: " + errnoText(errno);
    else
      result.emptyBecause = name + " is not set and its credential file " + path + " is missing";
    return result;
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      content.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result.problem = "credential " + path + " cannot be read: " + errnoText(errno);
    break;
  }
  ::close(fd);
  if (!result.problem.empty()) return result;
  if (content.ends_with('\n')) content.pop_back();  // as an editor leaves it
  result.value = std::move(content);
  if (result.value.empty())
    result.emptyBecause = name + " is not set and its credential file " + path + " is empty";
  return result;
}

}  // namespace nas
