#pragma once
// The service's runtime: one io_context per worker thread. Connections are
// spread over the contexts by the acceptor, background jobs by spawn_background.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace korvella {

class Runtime {
 public:
  // Starts `threads` workers (0: one per logical processor). Throws
  // std::system_error when a thread cannot be started.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops the workers and joins them; unfinished tasks are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& next_context() noexcept;
  boost::asio::any_io_executor next_executor() noexcept;
  std::size_t size() const noexcept { return contexts_.size(); }

  // The runtime that spawn_background uses: the latest one constructed.
  static Runtime* current() noexcept;

 private:
  struct Worker;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

// Starts a detached task on the current runtime; nothing waits for it and an
// exception escaping it is swallowed (jobs report through their task).
void spawn_background(boost::asio::awaitable<void> task);

}  // namespace korvella
