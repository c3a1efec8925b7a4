#include "core/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  // One byte beyond the bound tells a file that is too long (or endless, as
  // a link to /dev/zero) from one that just fits.
  std::string content;
  char chunk[4096];
  while (content.size() <= kMostCredentialBytes) {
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
  if (content.size() > kMostCredentialBytes) {
    result.problem = "credential " + path + " cannot be read: it is longer than " +
                     std::to_string(kMostCredentialBytes) + " bytes";
    return result;
  }
  // As an editor leaves it, on either side.
  if (content.ends_with("\r\n"))
    content.resize(content.size() - 2);
  else if (content.ends_with('\n'))
    content.pop_back();
  // A control character left would go into a header or the broker's
  // CONNECT as it stands: a line break splits the header.
  for (unsigned char c : content)
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      result.problem = "credential " + path + " cannot be used: it holds a control character (0x" +
                       kHex[c >> 4] + kHex[c & 0x0F] + ") besides one line break at its end";
      return result;
    }
  result.value = std::move(content);
  if (result.value.empty())
    result.emptyBecause = name + " is not set and its credential file " + path + " is empty";
  return result;
}

}  // namespace nas
