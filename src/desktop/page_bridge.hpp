#pragma once
// The page's way to call the host: window.korvellaHost.invoke(command, args),
// and serviceStatus() before it sends anything to the service.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "permissions.hpp"
#include "result.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace korvella::desktop {

// The name of the script message handler behind the bridge.
inline constexpr std::string_view BRIDGE_HANDLER = "korvella";

// Settles the page's promise once. An answer never given rejects it when the
// last copy goes away, so the page never waits forever.
class CommandReply {
 public:
  CommandReply(WebKitScriptMessageReply* reply, JSCContext* context);
  CommandReply(CommandReply&&) noexcept = default;
  CommandReply& operator=(CommandReply&&) = delete;
  ~CommandReply();

  void resolve(const nlohmann::json& value);
  void reject(std::string_view message);

 private:
  // Each gives up one reference; defined where WebKit's types are complete.
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const;
  };
  struct ContextUnref {
    void operator()(JSCContext* context) const;
  };
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
  std::unique_ptr<JSCContext, ContextUnref> context_;
};

// A host command: its arguments, the window of the calling page, the answer.
using CommandHandler =
    std::function<void(const nlohmann::json& args, GtkWindow* window, CommandReply reply)>;

// A group of commands, offered to the page as "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, CommandHandler>> commands;
};

using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

void add_plugin(CommandTable& table, Plugin plugin);

// 128 random bits, in hex, for one bridge.
Result<std::string, std::string> bridge_token();

// The script placed at document start into top frames on the app origin. The
// token goes with every call: a document that did not get the script cannot
// call the host, whatever the web view's address says at that moment.
std::string bridge_script(std::string_view token);

// Installs the script with `token` and the message handler on the web view's
// content manager and checks every call against the authority before it runs.
class PageBridge {
 public:
  PageBridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window,
             std::string window_label, const PermissionAuthority& authority,
             const CommandTable& commands, std::string token);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Runs one call of the page; public for the signal trampoline.
  void dispatch(std::string_view command, std::string_view token, const nlohmann::json& args,
                CommandReply reply);

 private:
  WebKitUserContentManager* manager_;
  WebKitWebView* view_;
  GtkWindow* window_;
  std::string window_label_;
  const PermissionAuthority& authority_;
  const CommandTable& commands_;
  std::string token_;
  unsigned long handler_id_ = 0;
};

}  // namespace korvella::desktop
