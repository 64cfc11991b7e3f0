// What one connection has relayed and dropped, counted on the relay's path and read by the
// admin endpoints from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bridge/connection/events.hpp"

namespace tavrik_wsbridge::bridge {

// A counter with one writer at a time (the connection's thread: its relay halves run one after
// another) and readers anywhere. The writer adds with a plain load and store, never a locked
// read-modify-write: the datagram path pays no more than for an ordinary integer.
class Tally {
 public:
  void add(std::uint64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t get() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

inline constexpr std::size_t DIRECTIONS = count_of<Direction>;
inline constexpr std::size_t DROP_REASONS = count_of<Drop>;

// A plain copy of a connection's figures, or their sum over many connections.
struct TrafficFigures {
  std::array<std::uint64_t, DIRECTIONS> datagrams{};
  std::array<std::uint64_t, DIRECTIONS> bytes{};
  std::array<std::uint64_t, DROP_REASONS> dropped{};

  TrafficFigures& operator+=(const TrafficFigures& other) noexcept {
    for (std::size_t i = 0; i < DIRECTIONS; ++i) {
      datagrams[i] += other.datagrams[i];
      bytes[i] += other.bytes[i];
    }
    for (std::size_t i = 0; i < DROP_REASONS; ++i) dropped[i] += other.dropped[i];
    return *this;
  }
};

// One connection's live figures.
class Traffic {
 public:
  void relayed(Direction direction, std::size_t bytes) noexcept {
    datagrams_[index_of(direction)].add(1);
    bytes_[index_of(direction)].add(bytes);
  }
  void dropped(Drop reason) noexcept { dropped_[index_of(reason)].add(1); }

  [[nodiscard]] TrafficFigures figures() const noexcept {
    TrafficFigures figures;
    for (std::size_t i = 0; i < DIRECTIONS; ++i) {
      figures.datagrams[i] = datagrams_[i].get();
      figures.bytes[i] = bytes_[i].get();
    }
    for (std::size_t i = 0; i < DROP_REASONS; ++i) figures.dropped[i] = dropped_[i].get();
    return figures;
  }

 private:
  std::array<Tally, DIRECTIONS> datagrams_;
  std::array<Tally, DIRECTIONS> bytes_;
  std::array<Tally, DROP_REASONS> dropped_;
};

}  // namespace tavrik_wsbridge::bridge
