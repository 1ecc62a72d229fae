#pragma once
// IPC: a command call of the page, its one-shot resolver, and what travels
// back to the page.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/acl.hpp"
#include "framework/json.hpp"

namespace fw {

class AppCore;
class App;

using Bytes = std::vector<std::uint8_t>;

// The body of a call: a JSON value (normally an object of camelCase keys) or
// a raw byte payload.
using InvokeBody = std::variant<Json, Bytes>;

// What the backend hands over for each IPC message of a page. The page
// supplies name, body, key and callback id; the labels and the page address
// come from the backend's own knowledge of the calling web view.
struct IpcMessage {
  std::string cmd;
  InvokeBody body = Json::object();
  std::string key;          // the invocation key the message carried
  Json callback = nullptr;  // the page's handle for the answer
  std::string window;
  std::string webview;
  std::string page_url;     // as the web engine reports it
  // Set when the message could not be read as a call: after the key check
  // the call is answered with this error and nothing runs.
  std::string refused;
};

// A call's JSON (all of it but a raw-bytes body) may not be larger; no real
// call comes near it, and a DOM costs many times its text.
inline constexpr std::size_t max_call_json = std::size_t(64) << 20;

// The JSON object of a call, read under the limits every backend applies:
// no value in it nests the reader's limit (base::json::max_nesting) or
// deeper, and its text without the string under `bytes_key` is at most
// max_call_json. Nothing is built before both are checked, and then only
// the members named by `keys` (at most max_call_keys); the others are only
// judged to be JSON. A repeated key's last value is the one read.
inline constexpr std::size_t max_call_keys = 8;
// One named member of a call: absent, a string, or another JSON value.
struct CallMember {
  std::optional<std::string> text;  // a string value
  std::optional<Json> value;        // any other value
  explicit operator bool() const { return text || value; }
  // The value as JSON, whatever its kind (moved out).
  Json take();
};
struct CallObject {
  std::string refused;  // why the call cannot be read; empty when it can
  // The named members, in the order of `keys`. When refused: those whose
  // values are plain (no array or object), read on their own, so that the
  // call can still be answered.
  std::array<CallMember, max_call_keys> members;
};
CallObject read_call_object(std::string_view text, std::string_view bytes_key,
                            std::initializer_list<std::string_view> keys);

// The same in two passes. The first looks at the text alone (where the
// named members lie, the limits, whether it is an object of JSON members)
// and keeps nothing it builds, so it may run on another thread than the
// second, which builds the members from it.
struct CallOutline {
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;  // 0: absent
    bool plain = false;    // a string whose text is verbatim
  };
  std::string refused;
  std::array<Span, max_call_keys> named;
};
CallOutline outline_call(std::string_view text, std::string_view bytes_key,
                         std::initializer_list<std::string_view> keys);
CallObject read_call_object(std::string_view text, const CallOutline& outline);
// The answer to a call that could not be read: "invalid call: <reason>".
std::string invalid_call_text(std::string_view reason);

// An answer that is an array of byte values, kept as the bytes: its text is
// written straight from them, never built as one JSON value per byte.
Json byte_array(Bytes bytes);
// The compact text of an object with these members in this order, as a
// message to the page: a byte_array value is written as its numbers, and
// invalid UTF-8 is replaced rather than fatal. Member names are plain words
// (written unescaped). The text is appended to `out`.
using MessageMembers = std::initializer_list<std::pair<std::string_view, const Json*>>;
void append_message_text(std::string& out, MessageMembers members);
std::string message_text(MessageMembers members);

// What is delivered to a web view, in order.
struct Outgoing {
  enum class Kind { answer_ok, answer_err, event, channel };
  Kind kind = Kind::event;
  Json callback = nullptr;  // answers: the call's callback id; channels: the channel id
  std::string event;        // events: the name
  Json value = nullptr;     // ok value, error text, or event payload
};

// Answers one call exactly once. Copies share the call; the first answer
// wins and later ones are ignored. When the last copy goes away unanswered,
// the call is rejected with "command <name> ended without an answer" so the
// page's promise never stays pending.
class Resolver {
 public:
  Resolver() = default;
  Resolver(const std::shared_ptr<AppCore>& core, std::string cmd, std::string webview, Json callback);

  // Both return false when the call was already answered.
  bool resolve(Json value) const;
  bool reject(std::string_view text) const;
  bool answered() const;
  // The call's command name and web view (empty for a default resolver).
  const std::string& command() const;
  const std::string& webview() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A channel the page opened for a call (for progress of long work): its
// messages travel in the same ordered queue as events and answers, so they
// all reach the page before the call's answer.
class Channel {
 public:
  Channel(std::shared_ptr<AppCore> core, std::string webview, Json id);
  void send(Json message) const;
  const Json& id() const { return id_; }

 private:
  std::shared_ptr<AppCore> core_;
  std::string webview_;
  Json id_;
};

// An admitted call as handlers see it.
class Invoke {
 public:
  // The name and web view are the resolver's.
  Invoke(std::shared_ptr<AppCore> core, InvokeBody body, std::string window, Caller origin,
         std::shared_ptr<const AccessEntries> entries, Resolver resolver);

  const std::string& name() const { return resolver_.command(); }
  const InvokeBody& body() const { return body_; }
  // The JSON body, or null for a bytes payload.
  const Json* json() const { return std::get_if<Json>(&body_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&body_); }
  const std::string& window_label() const { return window_; }
  const std::string& webview_label() const { return resolver_.webview(); }
  const Caller& origin() const { return origin_; }
  // The access-table entries that admitted the call, in table order.
  const AccessEntries& entries() const { return *entries_; }
  // The command scopes those entries name, and the service's global scope.
  Scope command_scope() const;
  Scope global_scope() const;

  const Resolver& resolver() const { return resolver_; }
  bool resolve(Json value) const { return resolver_.resolve(std::move(value)); }
  bool reject(std::string_view text) const { return resolver_.reject(text); }

  App app() const;
  // A channel to the calling web view, for the id the page passed.
  Channel channel(Json id) const { return Channel(core_, webview_label(), std::move(id)); }

 private:
  std::shared_ptr<AppCore> core_;
  InvokeBody body_;
  std::string window_;
  Caller origin_;
  std::shared_ptr<const AccessEntries> entries_;
  Resolver resolver_;
};

// The service part of "plugin:<service>|<command>"; empty for own commands.
std::string_view service_of(std::string_view name);

}  // namespace fw
