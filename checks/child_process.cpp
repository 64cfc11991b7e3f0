/*
 * Runs a program through posix_spawn with its standard error on a pipe and a pidfd that tells of
 * its exit. A detached task copies the pipe into a shared State and notifies its signal after each
 * chunk, while the waiting calls search the collected text. The exit is taken separately: the
 * pidfd turns readable, waitpid reaps the process, and the code is kept. State has no lock, so its
 * users have to run one at a time on the executor.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <functional>

extern char** environ;

namespace tavrik_wsbridge::checks {

namespace asio = boost::asio;

// Held by shared_ptr because the reading task may still be suspended when the ChildProcess is
// destroyed.
struct ChildProcess::State {
  State(const asio::any_io_executor& executor, int error_pipe, int pid_descriptor)
      : errors_pipe(executor, error_pipe), exited(executor, pid_descriptor), signal(executor) {}
  asio::posix::stream_descriptor errors_pipe;
  // Readable once the process has exited.
  asio::posix::stream_descriptor exited;
  std::string errors;
  // Set when the read ends, at end of file or on an error; waiters then stop early, since no more
  // text can come.
  bool errors_closed = false;
  Signal signal;
};

namespace {

asio::awaitable<void> read_errors_into(std::shared_ptr<ChildProcess::State> state);

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int error_pipe, int pid_descriptor,
                           const asio::any_io_executor& executor)
    : pid_(pid), state_(std::make_shared<State>(executor, error_pipe, pid_descriptor)) {}

asio::awaitable<Result<std::unique_ptr<ChildProcess>>> ChildProcess::start(
    std::filesystem::path program, std::vector<std::string> args) {
  std::array<int, 2> pipe_ends{};
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below clears the flag on its copy,
  // so only standard error stays open there.
  if (pipe2(pipe_ends.data(), O_CLOEXEC) != 0) co_return error::fail("pipe: {}", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, since growing it could move the strings.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy; while this one stayed open, the reader would never see end of
  // file.
  close(pipe_ends[1]);
  // posix_spawn returns the error number, so errno is not consulted.
  if (spawned != 0) {
    close(pipe_ends[0]);
    co_return error::fail("start {}: {}", program.string(), strerror(spawned));
  }
  const int pid_descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pid_descriptor < 0) {
    // Saved first, as the cleanup calls may overwrite errno. No ChildProcess exists yet, so the
    // child is killed and reaped here.
    const int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(pipe_ends[0]);
    co_return error::fail("pidfd_open: {}", strerror(error));
  }
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<ChildProcess> child(
      new ChildProcess(pid, pipe_ends[0], pid_descriptor, executor));
  asio::co_spawn(executor, read_errors_into(child->state_), asio::detached);
  co_return child;
}

namespace {

asio::awaitable<void> read_errors_into(std::shared_ptr<ChildProcess::State> state) {
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [ec, n] = co_await state->errors_pipe.async_read_some(asio::buffer(chunk), net::as_result);
    if (ec) break;
    state->errors.append(chunk.data(), n);
    state->signal.notify();
  }
  state->errors_closed = true;
  state->signal.notify();
}

}  // namespace

ChildProcess::~ChildProcess() {
  // Without an exit code the process has not been reaped and still holds its pid, even if it has
  // ended, so the kill cannot reach another process.
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  boost::system::error_code ignored;
  // Cancels a pending read; the task then finishes on its own share of the state.
  state_->errors_pipe.close(ignored);
  state_->exited.close(ignored);
}

const std::string& ChildProcess::errors() const {
  return state_->errors;
}

asio::awaitable<bool> ChildProcess::wait_for_error_text(std::string text,
                                                        net::Clock::duration limit) {
  const auto state = state_;
  const std::function<bool()> seen = [state, text] {
    return state->errors.find(text) != std::string::npos || state->errors_closed;
  };
  co_await state->signal.wait_until(seen, limit);
  // Searched again because the wait also ends on the limit or a closed pipe.
  co_return state->errors.find(text) != std::string::npos;
}

asio::awaitable<std::optional<unsigned>> ChildProcess::wait_for_number_after(
    std::string prefix, net::Clock::duration limit) {
  const auto state = state_;
  // Looks only at the first occurrence of the prefix. With the prefix "port ", the text "port 80"
  // gives nothing yet, as more digits may follow; "port 8080\n" gives 8080.
  const auto number_after = [state, prefix]() -> std::optional<unsigned> {
    const auto at = state->errors.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + prefix.size();
    unsigned value = 0;
    std::size_t digits = 0;
    for (; i < state->errors.size() && state->errors[i] >= '0' && state->errors[i] <= '9'; ++i) {
      value = value * 10 + static_cast<unsigned>(state->errors[i] - '0');
      ++digits;
    }
    // The number is whole once something follows it.
    if (digits == 0 || i == state->errors.size()) return std::nullopt;
    return value;
  };
  const std::function<bool()> seen = [&] {
    return number_after().has_value() || state->errors_closed;
  };
  co_await state->signal.wait_until(seen, limit);
  co_return number_after();
}

void ChildProcess::signal(int number) const {
  // After the exit is reaped, the pid may belong to another process.
  if (!exit_code_) kill(pid_, number);
}

asio::awaitable<std::optional<int>> ChildProcess::wait_for_exit(net::Clock::duration limit) {
  if (exit_code_) co_return exit_code_;
  auto wait = state_->exited.async_wait(asio::posix::stream_descriptor::wait_read, net::as_result);
  const auto ready = co_await net::within(limit, std::move(wait));
  if (!ready) co_return std::nullopt;
  int status = 0;
  // WNOHANG keeps the runtime from blocking. Success releases the pid, so the code is stored for
  // later calls.
  if (waitpid(pid_, &status, WNOHANG) != pid_) co_return std::nullopt;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  co_return exit_code_;
}

}  // namespace tavrik_wsbridge::checks
