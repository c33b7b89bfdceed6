/*
 * Decides whether a page's call to a host command may run. The constructor folds the grant list
 * into one entry per command. check then refuses, in this order: a command with no grant or on the
 * denied list, a window label that no pattern matches, and a local-only command called from a URL
 * off the app origin.
 */
#include "permissions.hpp"

#include "app_context.hpp"
#include "server/http/app_origin.hpp"

namespace korvella::desktop {

const std::vector<GrantedCommand> MAIN_WINDOW_PERMISSIONS = {
    {SAVE_DIALOG_COMMAND, MAIN_WINDOW_LABEL, true},
    {SERVICE_STATUS_COMMAND, MAIN_WINDOW_LABEL, true},
};

bool is_app_origin(std::string_view url) {
  if (!url.starts_with(APP_ORIGIN)) return false;
  const std::string_view rest = url.substr(APP_ORIGIN.size());
  // Only an end, "/", "?" or "#" may follow the origin, so a host that merely extends it and
  // shares the prefix is not the app.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Greedy matching with one back-track point: the last "*" seen.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  // Example, "m*n" against "main": "m" matches and "*" saves resume 1. "a" and "i" miss, and each
  // retry starts one character later. "n" matches, and p then reaches the pattern's end, which is
  // a match.
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionAuthority::PermissionAuthority(const std::vector<GrantedCommand>& granted,
                                         std::set<std::string, std::less<>> denied)
    : denied_(std::move(denied)) {
  for (const auto& entry : granted) {
    // Repeated entries for one command add patterns, and the last entry's local-only flag covers
    // them all.
    Grant& grant = grants_[std::string(entry.command)];
    grant.window_patterns.emplace_back(entry.window_pattern);
    grant.local_origin_only = entry.local_origin_only;
  }
}

Result<void, std::string> PermissionAuthority::check(std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view page_url) const {
  const std::string name(command);
  const auto it = grants_.find(command);
  if (it == grants_.end() || denied_.contains(command)) return name + " not allowed";
  bool window_ok = false;
  for (const auto& pattern : it->second.window_patterns) {
    window_ok = window_ok || window_pattern_matches(pattern, window_label);
  }
  if (!window_ok) return name + " not allowed on window \"" + std::string(window_label) + "\"";
  if (it->second.local_origin_only && !is_app_origin(page_url)) {
    return name + " not allowed from a page outside the application";
  }
  return {};
}

}  // namespace korvella::desktop
