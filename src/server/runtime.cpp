/*
 * Runs one io_context per worker thread and hands the contexts out in turn through next_context.
 * The constructor makes itself the current runtime that spawn_background reads. The destructor
 * clears that only if it still points to itself, then stops every context and joins the workers.
 */
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>

namespace korvella {
namespace asio = boost::asio;

namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}

struct Runtime::Worker {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i)
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  try {
    for (auto& ctx : contexts_) {
      auto* context = ctx.get();
      // The work guard keeps run() from returning while its context has nothing queued.
      workers_.push_back(std::make_unique<Worker>(
          Worker{asio::make_work_guard(*context), std::thread([context] { context->run(); })}));
    }
  } catch (...) {
    // Stopping the contexts lets the threads that did start return, so they can be joined before
    // rethrowing.
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& w : workers_) w->thread.join();
    throw;
  }
  current_runtime = this;
}

Runtime::~Runtime() {
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

asio::io_context& Runtime::next_context() noexcept {
  // With 3 contexts, successive calls get indices 0, 1, 2, 0 and so on.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

asio::any_io_executor Runtime::next_executor() noexcept { return next_context().get_executor(); }

Runtime* Runtime::current() noexcept { return current_runtime.load(); }

void spawn_background(asio::awaitable<void> task) {
  Runtime* runtime = Runtime::current();
  if (!runtime) return;
  asio::co_spawn(runtime->next_executor(), std::move(task), [](std::exception_ptr) {});
}

}  // namespace korvella
