#pragma once
// A value behind a mutex that breaks for good when an exception escapes
// while the lock is held: whatever the failed operation left half-done is
// never seen again, and every later access does nothing.
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvella::registry {

template <class T>
class Guarded {
 public:
  // Runs f(value) under the lock. Gives f's result (true for a void f), or
  // nothing without running f when the value is broken. An exception from f
  // breaks the value and propagates.
  template <class F>
  auto with(F&& f) {
    return run(value_, std::forward<F>(f));
  }
  template <class F>
  auto with(F&& f) const {
    return run(value_, std::forward<F>(f));
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

  // Breaks the value the way a real failure would: an exception escaping
  // while the lock is held.
  void break_for_testing() {
    try {
      with([](T&) { throw std::runtime_error("failure injected by a test"); });
    } catch (const std::runtime_error&) {
    }
  }

 private:
  template <class V, class F>
  auto run(V& value, F&& f) const {
    using R = std::invoke_result_t<F, V&>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (broken_) return false;
      try {
        std::invoke(std::forward<F>(f), value);
      } catch (...) {
        broken_ = true;
        throw;
      }
      return true;
    } else {
      if (broken_) return std::optional<R>{};
      try {
        return std::optional<R>{std::invoke(std::forward<F>(f), value)};
      } catch (...) {
        broken_ = true;
        throw;
      }
    }
  }

  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  T value_{};
};

// Hash for string keys that looks up by string_view without a copy.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace korvella::registry
