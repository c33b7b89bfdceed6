#pragma once
// CANCELLED_TASKS: ids of tasks whose cancellation was asked for.
#include <string>
#include <string_view>
#include <unordered_set>

#include "registry/guarded.hpp"

namespace korvella::registry {

class CancelRegistry {
 public:
  void request_cancel(std::string_view task_id);
  // False for an unknown id and once the registry is broken.
  bool is_cancelled(std::string_view task_id) const;
  void clear_cancel(std::string_view task_id);

  bool broken() const { return ids_.broken(); }
  void break_for_testing() { ids_.break_for_testing(); }

 private:
  Guarded<std::unordered_set<std::string, StringKeyHash, std::equal_to<>>> ids_;
};

// The process-wide set, created on first use and never destroyed.
CancelRegistry& CANCELLED_TASKS();

}  // namespace korvella::registry
