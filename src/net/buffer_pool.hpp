// A thread's spare buffers, lent to connections for a burst at a time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace tavrik_wsbridge::net {

// Buffers of connections between bursts (the cork layer's outboxes, the relay's batch of a
// client's messages), kept for the next burst of any connection on the same thread: a
// connection at rest holds no buffer, and a busy thread does not hand its memory back to the
// allocator (and fault it in again) between every two bursts.
class BufferPool {
 public:
  static constexpr std::size_t KEPT = 64;                  // buffers per thread
  static constexpr std::size_t LARGEST_KEPT = 128 * 1024;  // bytes a kept buffer may hold

  static boost::beast::flat_buffer take() {
    auto& kept = pool();
    if (kept.empty()) return {};
    boost::beast::flat_buffer buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }

  static void give(boost::beast::flat_buffer& buffer) {
    buffer.clear();
    auto& kept = pool();
    if (buffer.capacity() != 0 && buffer.capacity() <= LARGEST_KEPT && kept.size() < KEPT) {
      kept.push_back(std::move(buffer));
    }
    buffer = boost::beast::flat_buffer();
  }

 private:
  static std::vector<boost::beast::flat_buffer>& pool() {
    thread_local std::vector<boost::beast::flat_buffer> kept;
    return kept;
  }
};

}  // namespace tavrik_wsbridge::net
