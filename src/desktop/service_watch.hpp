#pragma once
// What the page may know of the in-process service: whether 127.0.0.1:18080
// is ours. Another account can hold the port, so the page sends nothing there
// until the service has said that it listens.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "page_bridge.hpp"

namespace korvella::desktop {

struct ServiceStatus {
  bool listening = false;
  // Why it does not serve: the line the service wrote to stderr.
  std::string reason;
};

// Told by the service thread, asked on the main thread. A stop is final: the
// service is never restarted.
class ServiceWatch : public std::enable_shared_from_this<ServiceWatch> {
 public:
  using Waiter = std::function<void(const ServiceStatus&)>;

  // From any thread; the change is made on the main thread, by the default
  // main context's loop.
  void report_listening();
  void report_stopped(std::string reason);

  // Main thread: calls `done` with the status once the service listens or has
  // stopped; at once when it already has.
  void when_settled(Waiter done);

 private:
  // Hands `status` to settle() on the main thread.
  void post(ServiceStatus status);
  void settle(ServiceStatus status);

  std::optional<ServiceStatus> status_;
  std::vector<Waiter> waiting_;
};

// The plugin "service" with its command "status": answers
// {"listening": true} or {"listening": false, "reason": "..."} once known.
Plugin service_plugin(std::shared_ptr<ServiceWatch> watch);

}  // namespace korvella::desktop
