#include "framework/ipc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "base/json.hpp"

#include "framework/app.hpp"
#include "framework/app_core.hpp"

namespace fw {

struct Resolver::State {
  std::weak_ptr<AppCore> core;
  std::string cmd;
  std::string webview;
  Json callback;
  std::atomic<bool> answered{false};

  bool answer(Outgoing::Kind kind, Json value) {
    if (answered.exchange(true)) return false;
    if (auto app = core.lock()) {
      app->enqueue(webview, Outgoing{kind, callback, {}, std::move(value)});
    }
    return true;
  }

  // A call nobody answered must not leave the page's promise pending.
  ~State() {
    if (!answered) {
      answer(Outgoing::Kind::answer_err, fmt::format("command {} ended without an answer", cmd));
    }
  }
};

Resolver::Resolver(std::shared_ptr<AppCore> core, std::string cmd, std::string webview, Json callback)
    : state_(std::make_shared<State>()) {
  state_->core = core;
  state_->cmd = std::move(cmd);
  state_->webview = std::move(webview);
  state_->callback = std::move(callback);
  core->call_started();
}

bool Resolver::resolve(Json value) const {
  return state_ && state_->answer(Outgoing::Kind::answer_ok, std::move(value));
}

bool Resolver::reject(std::string_view text) const {
  return state_ && state_->answer(Outgoing::Kind::answer_err, Json(std::string(text)));
}

bool Resolver::answered() const { return !state_ || state_->answered; }

Invoke::Invoke(std::shared_ptr<AppCore> core, std::string cmd, InvokeBody body, std::string window,
               std::string webview, Caller origin, std::vector<const AccessEntry*> entries,
               Resolver resolver)
    : core_(std::move(core)),
      cmd_(std::move(cmd)),
      body_(std::move(body)),
      window_(std::move(window)),
      webview_(std::move(webview)),
      origin_(std::move(origin)),
      entries_(std::move(entries)),
      resolver_(std::move(resolver)) {}

Scope Invoke::command_scope() const { return core_->context_.authority->command_scope(entries_); }

Scope Invoke::global_scope() const {
  const std::string_view service = service_of(cmd_);
  const Scope* scope = core_->context_.authority->global_scope(service.empty() ? app_manifest_key : service);
  return scope ? *scope : Scope{};
}

App Invoke::app() const { return App(core_); }

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview, Json id)
    : core_(std::move(core)), webview_(std::move(webview)), id_(std::move(id)) {}

void Channel::send(Json message) const {
  core_->enqueue(webview_, Outgoing{Outgoing::Kind::channel, id_, {}, std::move(message)});
}

CallObject read_call_object(std::string_view text, std::string_view bytes_key,
                            std::initializer_list<std::string_view> keep) {
  CallObject call;
  std::size_t nesting = 0;
  std::size_t bytes_text = 0;
  // The last plain value of each kept key, read only when the call is refused.
  std::array<std::string_view, 4> plain{};
  const bool walked = base::json::for_each_member(text, [&](const base::json::MemberText& m) {
    nesting = std::max(nesting, m.nesting);
    if (m.key == bytes_key && m.value.starts_with('"')) bytes_text = m.value.size();
    if (m.nesting != 0) return;
    std::size_t i = 0;
    for (std::string_view k : keep) {
      if (i < plain.size() && k == m.key) plain[i] = m.value;
      ++i;
    }
  });
  auto refuse = [&](std::string reason) {
    call.object = std::unexpected(std::move(reason));
    std::size_t i = 0;
    for (std::string_view k : keep) {
      if (i < plain.size() && !plain[i].empty()) {
        Json v = Json::parse(plain[i], nullptr, false);
        if (!v.is_discarded()) call.kept[std::string(k)] = std::move(v);
      }
      ++i;
    }
    return std::move(call);
  };
  const auto too_deep = [] { return fmt::format("nested too deeply ({} levels or more)", base::json::max_nesting); };
  if (nesting >= base::json::max_nesting) return refuse(too_deep());
  if (text.size() - bytes_text > max_call_json)
    return refuse(fmt::format("its JSON is larger than {} MiB", max_call_json >> 20));
  if (!walked) {
    // Not an object the outline could walk: tell text that is no JSON at all
    // from a JSON value of another kind.
    if (base::json::nesting_of(text) >= base::json::max_nesting) return refuse(too_deep());
    Json v = Json::parse(text, nullptr, false);
    return refuse(v.is_discarded() ? "not JSON" : "not an object");
  }
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return refuse("not JSON");
  call.object = std::move(v);
  return call;
}

std::string invalid_call_text(std::string_view reason) { return fmt::format("invalid call: {}", reason); }

Json byte_array(Bytes bytes) { return Json::binary(std::move(bytes)); }

std::string message_text(std::initializer_list<std::pair<std::string_view, const Json*>> members) {
  std::size_t size = 2;
  for (const auto& [key, value] : members) {
    size += key.size() + 4 + (value->is_binary() ? value->get_binary().size() * 4 + 2 : 32);
  }
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    // Member names are the framework's own plain words: no escaping needed.
    out += '"';
    out += key;
    out += "\":";
    if (!value->is_binary()) {
      out += value->dump(-1, ' ', false, Json::error_handler_t::replace);
      continue;
    }
    out += '[';
    bool first_byte = true;
    for (std::uint8_t b : value->get_binary()) {
      if (!first_byte) out += ',';
      first_byte = false;
      char digits[3];
      auto end = std::to_chars(digits, digits + 3, unsigned(b)).ptr;
      out.append(digits, end);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string_view service_of(std::string_view name) {
  if (!name.starts_with("plugin:")) return {};
  name.remove_prefix(7);
  return name.substr(0, name.find('|'));
}

}  // namespace fw
