#include "registry/cancel_registry.hpp"

namespace korvella::registry {

void CancelRegistry::request_cancel(std::string_view task_id) {
  ids_.with([&](auto& ids) { ids.emplace(task_id); });
}

bool CancelRegistry::is_cancelled(std::string_view task_id) const {
  return ids_.with([&](const auto& ids) { return ids.find(task_id) != ids.end(); }).value_or(false);
}

void CancelRegistry::clear_cancel(std::string_view task_id) {
  ids_.with([&](auto& ids) {
    if (auto it = ids.find(task_id); it != ids.end()) ids.erase(it);
  });
}

CancelRegistry& CANCELLED_TASKS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static CancelRegistry* const registry = new CancelRegistry;
  return *registry;
}

}  // namespace korvella::registry
