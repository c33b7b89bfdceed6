/*
 * registry_now adds a process-wide offset to steady_clock, and only the test hook raises it.
 * Relaxed ordering is enough because the offset is a lone counter that guards no other data.
 */
#include "registry/registry_clock.hpp"

#include <atomic>
#include <cstdint>

namespace korvella::registry {
namespace {
std::atomic<std::int64_t> offset_ns{0};
}

std::chrono::steady_clock::time_point registry_now() noexcept {
  return std::chrono::steady_clock::now() +
         std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed));
}

void advance_registry_clock_for_testing(std::chrono::seconds by) noexcept {
  offset_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count(),
                      std::memory_order_relaxed);
}

}  // namespace korvella::registry
