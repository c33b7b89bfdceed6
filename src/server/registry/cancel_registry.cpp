#include "registry/cancel_registry.hpp"

namespace korvella::registry {

void CancelRegistry::request(std::string_view task_id) {
  ids_.with([&](auto& ids) { ids.emplace(task_id); });
}

bool CancelRegistry::is_requested(std::string_view task_id) const {
  return ids_.with([&](const auto& ids) { return ids.find(task_id) != ids.end(); }).value_or(false);
}

void CancelRegistry::clear(std::string_view task_id) {
  ids_.with([&](auto& ids) {
    if (auto it = ids.find(task_id); it != ids.end()) ids.erase(it);
  });
}

CancelRegistry& CANCELLED_TASKS() {
  // Leaked on purpose: jobs may still touch it while the process exits.
  static CancelRegistry* const registry = new CancelRegistry;
  return *registry;
}

void request_cancel(std::string_view task_id) { CANCELLED_TASKS().request(task_id); }
bool is_cancelled(std::string_view task_id) { return CANCELLED_TASKS().is_requested(task_id); }
void clear_cancel(std::string_view task_id) { CANCELLED_TASKS().clear(task_id); }

}  // namespace korvella::registry
