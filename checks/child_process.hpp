// A program run by a check as a process of its own: its standard error read as it comes, a
// signal sent to it, and its exit awaited, all on the check's runtime and bounded.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::checks {

class ChildProcess {
 public:
  // Starts `program` with `args`; its standard output goes nowhere, its standard error is
  // kept. The process is killed when the object is destroyed before it has exited.
  static boost::asio::awaitable<Result<std::unique_ptr<ChildProcess>>> start(
      std::filesystem::path program, std::vector<std::string> args);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Everything written to standard error so far.
  [[nodiscard]] const std::string& errors() const;
  // Waits until standard error holds `text`; false when the wait limit passed first or the
  // process closed its standard error without writing it.
  boost::asio::awaitable<bool> wait_for_error_text(std::string text,
                                                   net::Clock::duration limit = WAIT_LIMIT);
  // The first number standing after `prefix` on standard error, waited for.
  boost::asio::awaitable<std::optional<unsigned>> wait_for_number_after(
      std::string prefix, net::Clock::duration limit = WAIT_LIMIT);

  void signal(int number) const;
  // The exit code once the process has exited (128 + the signal when a signal ended it);
  // nullopt when it had not exited within `limit`.
  boost::asio::awaitable<std::optional<int>> wait_for_exit(net::Clock::duration limit = WAIT_LIMIT);

  // Shared with the task reading standard error.
  struct State;

 private:
  ChildProcess(pid_t pid, int error_pipe, int pid_descriptor,
               const boost::asio::any_io_executor& executor);

  pid_t pid_;
  std::optional<int> exit_code_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrik_wsbridge::checks
