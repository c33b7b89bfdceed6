#pragma once
// The monotonic clock the registries count lifetimes on. Tests move it
// forward instead of sleeping.
#include <chrono>
#include <functional>

namespace korvella::registry {

using RegistryClock = std::function<std::chrono::steady_clock::time_point()>;

// steady_clock::now() plus whatever tests have advanced it by.
std::chrono::steady_clock::time_point registry_now() noexcept;

// Moves registry_now() forward for the whole process.
void advance_registry_clock_for_testing(std::chrono::seconds by) noexcept;

}  // namespace korvella::registry
