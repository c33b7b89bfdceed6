/*
 * Carries calls from the page to host commands. PageBridge injects a script into the app's top
 * frame that exposes window.korvellaHost, and each call posts the command, its arguments and a
 * random token. on_message checks the message's shape and passes it to dispatch. dispatch checks
 * the command with PermissionAuthority, using the token and the view's current address, then runs
 * the handler that add_plugin registered. CommandReply holds WebKit's reply and answers it at most
 * once: resolve or reject clears it, and its destructor rejects any call left unanswered.
 */
#include "page_bridge.hpp"

#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "server/http/app_origin.hpp"

namespace korvella::desktop {

namespace {

// A text property of a message object, or empty.
std::string string_property(JSCValue* object, const char* name) {
  // The property value is an owned reference, released when the function returns.
  g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
  // A missing or non-string property gives an empty string, so dispatch still runs with an empty
  // command or token.
  if (!value || !jsc_value_is_string(value)) return {};
  g_autofree char* chars = jsc_value_to_string(value);
  // The text is copied into the returned string before g_autofree frees it.
  return chars;
}

nlohmann::json json_property(JSCValue* object, const char* name) {
  g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
  g_autofree char* text = value ? jsc_value_to_json(value, 0) : nullptr;
  if (!text) return nullptr;  // undefined
  // With exceptions off, bad JSON yields a discarded value, which on_message checks instead of
  // catching.
  return nlohmann::json::parse(text, nullptr, false);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<PageBridge*>(data);
  // The reply is wrapped first, so every path below answers the page exactly once, explicitly or
  // through the destructor.
  CommandReply answer(reply, jsc_value_get_context(message));
  if (!jsc_value_is_object(message)) {
    answer.reject("a host call is an object with a command");
    return TRUE;
  }
  const nlohmann::json args = json_property(message, "args");
  if (args.is_discarded()) {
    answer.reject("the arguments of a host call must be JSON values");
    return TRUE;
  }
  bridge->dispatch(string_property(message, "command"), string_property(message, "token"), args,
                   std::move(answer));
  // TRUE tells WebKit this handler has taken the reply, even when dispatch answers later.
  return TRUE;
}

}  // namespace

void CommandReply::ReplyUnref::operator()(WebKitScriptMessageReply* reply) const {
  webkit_script_message_reply_unref(reply);
}

void CommandReply::ContextUnref::operator()(JSCContext* context) const { g_object_unref(context); }

// Holds its own references to the reply and the script context, dropped once the call is answered.
CommandReply::CommandReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(context))) {}

// After resolve or reject, reply_ is empty, so this does nothing; it only answers calls nobody
// answered.
CommandReply::~CommandReply() { reject("the host command gave no answer"); }

void CommandReply::resolve(const nlohmann::json& value) {
  if (!reply_) return;
  // The value crosses as JSON text and is rebuilt as a JavaScript value in the page's context.
  g_autoptr(JSCValue) result = jsc_value_new_from_json(context_.get(), value.dump().c_str());
  webkit_script_message_reply_return_value(reply_.get(), result);
  // Clearing both pointers marks the call answered, so later resolve, reject or destruction return
  // at the first check.
  reply_.reset();
  context_.reset();
}

void CommandReply::reject(std::string_view message) {
  if (!reply_) return;
  webkit_script_message_reply_return_error_message(reply_.get(), std::string(message).c_str());
  reply_.reset();
  context_.reset();
}

// Makes 16 random bytes into 32 lowercase hex characters.
Result<std::string, std::string> bridge_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so it is called again for the rest; any negative
  // return ends with an error.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) return {boost::system::in_place_error, "no random bytes for the page bridge"};
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  for (unsigned char b : bytes) {
    char hex[3];
    // Each byte becomes two hex digits; 0x0a becomes "0a".
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return {boost::system::in_place_value, std::move(token)};
}

void add_plugin(CommandTable& table, Plugin plugin) {
  for (auto& [command, handler] : plugin.commands) {
    // A plugin named p with command c is keyed "plugin:p|c"; a later plugin with the same key
    // replaces the earlier handler.
    table.insert_or_assign("plugin:" + plugin.name + "|" + command, std::move(handler));
  }
}

// The token is hex only, so it can sit inside the JavaScript string literal without escaping.
std::string bridge_script(std::string_view token) {
  // postMessage is taken before the page's own scripts run, so the page cannot
  // swap it; the token lives only in this closure.
  return R"js((() => {
  const handler = window.webkit.messageHandlers.)js" +
         std::string(BRIDGE_HANDLER) + R"js(;
  const post = handler.postMessage.bind(handler);
  const token = ")js" +
         std::string(token) + R"js(";
  Object.defineProperty(window, "korvellaHost", {
    value: Object.freeze({
      embedded: true,
      async invoke(command, args) {
        return post({ command: String(command), args: args === undefined ? {} : args, token });
      },
      // Answers once the service listens or has stopped: the page sends
      // nothing to the port before.
      async serviceStatus() {
        return post({ command: ")js" +
         std::string(SERVICE_STATUS_COMMAND) + R"js(", args: {}, token });
      },
    }),
    enumerable: true,
  });
})();
)js";
}

PageBridge::PageBridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window,
                       std::string window_label, const PermissionAuthority& authority,
                       const CommandTable& commands, std::string token)
    : manager_(manager),
      view_(view),
      window_(window),
      window_label_(std::move(window_label)),
      authority_(authority),
      commands_(commands),
      token_(std::move(token)) {
  // The script is injected only into top frames whose address matches the app origin, and it runs
  // at document start, before the page's own scripts.
  const std::string allow = std::string(APP_ORIGIN) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_, script);

  const std::string name(BRIDGE_HANDLER);
  // A null world name registers the handler in the default script world, the one the page's
  // scripts run in.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(),
                                                                         nullptr);
  // The detailed signal name delivers only messages sent to this handler.
  const std::string signal = "script-message-with-reply-received::" + name;
  // this is the signal's data, so the bridge must outlive the connection; the destructor
  // disconnects it.
  handler_id_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(on_message), this);
}

// The handler is disconnected first, so on_message cannot run with a destroyed bridge.
PageBridge::~PageBridge() {
  g_signal_handler_disconnect(manager_, handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(
      manager_, std::string(BRIDGE_HANDLER).c_str());
}

void PageBridge::dispatch(std::string_view command, std::string_view token,
                          const nlohmann::json& args, CommandReply reply) {
  const char* uri = webkit_web_view_get_uri(view_);
  // A wrong token, or a view with no address, is checked as an empty address, which leaves the
  // decision to PermissionAuthority::check with no page address.
  const auto allowed =
      authority_.check(command, window_label_, (token == token_ && uri) ? uri : "");
  if (!allowed) {
    reply.reject(allowed.error());
    return;
  }
  // The permission check comes before the lookup, so a refused command gets the authority's
  // message even when no handler has that name.
  const auto it = commands_.find(command);
  if (it == commands_.end()) {
    reply.reject(std::string(command) + " is not a command of this host");
    return;
  }
  // The reply moves into the handler, which must now answer; otherwise the reply's destructor
  // rejects the call.
  it->second(args, window_, std::move(reply));
}

}  // namespace korvella::desktop
