#pragma once
// TaskStarted, the reply of every route that starts a background job.
#include <nlohmann/json.hpp>

#include <string_view>

namespace korvella::forms {

// {"taskId": id}, a generic object.
inline nlohmann::json task_started(std::string_view task_id) { return nlohmann::json{{"taskId", task_id}}; }

}  // namespace korvella::forms
