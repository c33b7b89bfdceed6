#include "service_watch.hpp"

#include <glib.h>

#include <utility>

namespace korvella::desktop {

void ServiceWatch::report_listening() { post({true, {}}); }

void ServiceWatch::report_stopped(std::string reason) { post({false, std::move(reason)}); }

void ServiceWatch::post(ServiceStatus status) {
  struct Update {
    std::shared_ptr<ServiceWatch> watch;
    ServiceStatus status;
  };
  // Always queued, never run in place: the main context may be free for a
  // moment (before the loop runs, after it ended), and the waiters answer
  // the page, which only the main thread may do.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& u = *static_cast<Update*>(data);
        u.watch->settle(std::move(u.status));
        return G_SOURCE_REMOVE;
      },
      new Update{shared_from_this(), std::move(status)},
      [](gpointer data) { delete static_cast<Update*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void ServiceWatch::when_settled(Waiter done) {
  if (status_) {
    done(*status_);
  } else {
    waiting_.push_back(std::move(done));
  }
}

void ServiceWatch::settle(ServiceStatus status) {
  if (status_ && !status_->listening) return;
  status_ = std::move(status);
  for (auto& done : std::exchange(waiting_, {})) done(*status_);
}

Plugin service_plugin(std::shared_ptr<ServiceWatch> watch) {
  CommandHandler status = [watch](const nlohmann::json&, GtkWindow*, CommandReply reply) {
    // std::function needs a copyable callable: the reply moves into a shared box.
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    watch->when_settled([shared](const ServiceStatus& now) {
      nlohmann::json answer = {{"listening", now.listening}};
      if (!now.listening) answer["reason"] = now.reason;
      shared->resolve(answer);
    });
  };
  return Plugin{"service", {{"status", std::move(status)}}};
}

}  // namespace korvella::desktop
