#include "net/context_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "log.hpp"

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;

ContextPool::ContextPool(std::size_t size) {
  contexts_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) contexts_.push_back(std::make_unique<Context>());
}

ContextPool::~ContextPool() {
  stop();
}

Result<void> ContextPool::start() {
  try {
    // Each context's event machinery (its epoll, wake-up and timer descriptors) comes with its
    // first I/O object: made now, the program's descriptor count is settled once it starts
    // rather than growing with the first connection a worker gets.
    for (auto& context : contexts_) asio::steady_timer{*context};
    threads_.reserve(contexts_.size());
    for (auto& context : contexts_) {
      threads_.emplace_back([&context = *context] {
        // Idle between connections: run until stopped.
        const auto busy = asio::make_work_guard(context);
        const log::Gathering gathering(context);
        context.run();
      });
    }
  } catch (const std::system_error& e) {
    stop();
    return error::fail("start {} threads: {}", contexts_.size(), e.what());
  }
  return {};
}

void ContextPool::stop() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (auto& context : contexts_) context->shutdown();
}

asio::io_context::executor_type ContextPool::executor(std::size_t index) const {
  return contexts_.at(index)->get_executor();
}

}  // namespace tavrik_wsbridge::net
