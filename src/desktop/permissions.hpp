#pragma once
// Which host commands the page may call, and from where.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvella::desktop {

inline constexpr std::string_view SAVE_DIALOG_COMMAND = "plugin:dialog|save";
// Whether the in-process service holds its port; the page asks before it sends.
inline constexpr std::string_view SERVICE_STATUS_COMMAND = "plugin:service|status";

// One command of the grant as data: the windows it is granted in (patterns
// with "*" and "?") and whether only the app's own origin may call it.
struct GrantedCommand {
  std::string_view command;
  std::string_view window_pattern;
  bool local_origin_only;
};

// The grant of the window "main", cut to the commands this host offers.
extern const std::vector<GrantedCommand> MAIN_WINDOW_PERMISSIONS;

// True for a URL on APP_ORIGIN ("korvella://localhost" followed by the end, a
// path, a query or a fragment).
bool is_app_origin(std::string_view url);

// Wildcard match of a window label: "*" any run, "?" any one character.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

class PermissionAuthority {
 public:
  PermissionAuthority(const std::vector<GrantedCommand>& granted,
                      std::set<std::string, std::less<>> denied = {});

  // Whether the call may run; if not, the reason it is refused, which the
  // page's promise rejects with.
  Result<void, std::string> check(std::string_view command, std::string_view window_label,
                                  std::string_view page_url) const;

 private:
  struct Grant {
    std::vector<std::string> window_patterns;
    bool local_origin_only = true;
  };
  std::map<std::string, Grant, std::less<>> grants_;
  std::set<std::string, std::less<>> denied_;
};

}  // namespace korvella::desktop
