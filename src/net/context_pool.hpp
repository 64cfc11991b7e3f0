// Threads of their own beside the program's main one, each running an io_context of its own:
// a connection handed to one of them lives on that thread for its whole life, so its steps
// need no strand and its wake-ups never cross threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "error.hpp"

namespace tavrik_wsbridge::net {

class ContextPool {
 public:
  // `size` contexts, none running yet.
  explicit ContextPool(std::size_t size);
  // Stops and joins what still runs. The contexts go last: declare the pool before any
  // io_context whose pending work may own objects of the pool's contexts (a connection
  // waiting on a name lookup owns its socket).
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  // One thread per context, each running until stop(). On failure nothing runs.
  Result<void> start();
  // Stops every context and joins its thread; then destroys the work still pending on them
  // (its handlers and coroutines), while every context is still there for the I/O objects
  // that work owns.
  void stop();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context::executor_type executor(std::size_t index) const;

 private:
  // io_context's shutdown is protected; the pool needs it to destroy pending work before any
  // context is destroyed.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrik_wsbridge::net
