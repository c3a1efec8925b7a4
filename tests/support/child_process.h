// A child process for tests and benchmarks: started with exactly the environment
// given, its standard error read line by line on a thread of its own, ended
// by its PID (SIGTERM, then SIGKILL) when the object goes away.
//
// Has internal synchronization: the waits and snapshots may be called from
// any thread. Every wait is bounded by its timeout.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv[0]` (a path) with `argv` and exactly `environment`.
  // Standard input and output are /dev/null. Throws std::runtime_error when
  // it cannot be started.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd_ = fds[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Sockets and pipes of the test process (the fake peers' connections
    // among them) stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const int rc = spawnProgram(pid_, argv, environment, actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(readEnd_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this] { readLines(); });
  }

  ~ChildProcess() {
    terminate(std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
    close(readEnd_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Lines written to standard error so far (without their line breaks).
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Index of the first line at or after `from` for which `match` holds,
  // waiting up to `timeout` for it to be written.
  std::optional<std::size_t> waitForLineIndex(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout,
                                              std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = i;
          return true;
        }
      }
      from = lines_.size();
      return closed_;  // no more lines will come
    });
    return found;
  }

  bool waitForLine(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout, std::size_t from = 0) const {
    return waitForLineIndex(match, timeout, from).has_value();
  }

  // A line containing `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                   std::size_t from = 0) const {
    return waitForLine(
        [&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout,
        from);
  }

  // Waits until standard error is closed (normally: the process ended) and
  // every line has been read.
  bool waitForOutputEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
  }

  // The exit status once the process has ended: the code it exited with, or
  // 128 + the signal that ended it. std::nullopt if still running after
  // `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    std::lock_guard lock(exitMutex_);
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (done < 0 || Clock::now() >= deadline) break;
      // No portable way to block on a child with a time limit: poll it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  bool running() { return !waitForExit(std::chrono::milliseconds(0)); }

  // SIGTERM, then SIGKILL after `grace`. Returns the exit status.
  std::optional<int> terminate(std::chrono::milliseconds grace) {
    if (auto status = waitForExit(std::chrono::milliseconds(0))) return status;
    kill(pid_, SIGTERM);
    if (auto status = waitForExit(grace)) return status;
    kill(pid_, SIGKILL);
    return waitForExit(std::chrono::seconds(10));
  }

  void signal(int signo) {
    if (running()) kill(pid_, signo);
  }

 private:
  void readLines() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t got = read(readEnd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Only the new bytes are searched: a line of tens of MiB (a large
      // event's payload) comes in thousands of reads.
      std::size_t end = pending.size();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      std::vector<std::string> complete;
      for (; (end = pending.find('\n', end)) != std::string::npos; start = ++end) {
        complete.push_back(pending.substr(start, end - start));
      }
      pending.erase(0, start);
      if (!complete.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& line : complete) lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(std::move(pending));
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::mutex exitMutex_;
  std::optional<int> status_;
};

}  // namespace nas::testing
