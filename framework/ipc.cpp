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
      app->enqueue(webview, Outgoing{kind, std::move(callback), {}, std::move(value)});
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

Resolver::Resolver(const std::shared_ptr<AppCore>& core, std::string cmd, std::string webview, Json callback)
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

namespace {
const std::string no_name;
}  // namespace

const std::string& Resolver::command() const { return state_ ? state_->cmd : no_name; }
const std::string& Resolver::webview() const { return state_ ? state_->webview : no_name; }

Invoke::Invoke(std::shared_ptr<AppCore> core, InvokeBody body, std::string window, Caller origin,
               std::vector<const AccessEntry*> entries, Resolver resolver)
    : core_(std::move(core)),
      body_(std::move(body)),
      window_(std::move(window)),
      origin_(std::move(origin)),
      entries_(std::move(entries)),
      resolver_(std::move(resolver)) {}

Scope Invoke::command_scope() const { return core_->context_.authority->command_scope(entries_); }

Scope Invoke::global_scope() const {
  const std::string_view service = service_of(name());
  const Scope* scope = core_->context_.authority->global_scope(service.empty() ? app_manifest_key : service);
  return scope ? *scope : Scope{};
}

App Invoke::app() const { return App(core_); }

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview, Json id)
    : core_(std::move(core)), webview_(std::move(webview)), id_(std::move(id)) {}

void Channel::send(Json message) const {
  core_->enqueue(webview_, Outgoing{Outgoing::Kind::channel, id_, {}, std::move(message)});
}

Json CallMember::take() {
  if (text) return Json(std::move(*text));
  return value ? std::move(*value) : Json();
}

namespace {

// A member's value text as a call member; nullopt when it is not JSON.
std::optional<CallMember> read_member(std::string_view text) {
  CallMember member;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      base::json::verbatim(text.substr(1, text.size() - 2))) {
    member.text.emplace(text.substr(1, text.size() - 2));
    return member;
  }
  auto value = base::json::read_member_value(text);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    member.text = std::move(value->get_ref<std::string&>());
  } else {
    member.value = std::move(*value);
  }
  return member;
}

}  // namespace

CallObject read_call_object(std::string_view text, std::string_view bytes_key,
                            std::initializer_list<std::string_view> keys) {
  CallObject call;
  std::size_t nesting = 0;
  std::size_t bytes_text = 0;
  // The last value text of each named member, read once the limits hold.
  std::array<std::string_view, max_call_keys> named{};
  // Members read only to judge the text: those not named, and repeats.
  bool others = false;
  bool bad_key = false;
  auto index_of = [&](std::string_view key) {
    std::size_t i = 0;
    for (std::string_view k : keys) {
      if (i < max_call_keys && k == key) return i;
      ++i;
    }
    return max_call_keys;
  };
  auto outline = [&](const base::json::MemberText& m) {
    nesting = std::max(nesting, m.nesting);
    std::optional<std::string> escaped;
    std::string_view key = m.key;
    if (!base::json::verbatim(key)) {
      escaped = base::json::read_member_key(key);
      if (!escaped) {
        bad_key = true;
        return;
      }
      key = *escaped;
    }
    if (key == bytes_key && m.value.starts_with('"')) bytes_text = m.value.size();
    const std::size_t i = index_of(key);
    if (i == max_call_keys || !named[i].empty()) others = true;
    if (i != max_call_keys) named[i] = m.value;
  };
  const bool walked = base::json::for_each_member(text, std::ref(outline));
  auto refuse = [&](std::string reason) {
    call.refused = std::move(reason);
    for (std::size_t i = 0; i < max_call_keys; ++i) {
      if (named[i].empty() || named[i].starts_with('[') || named[i].starts_with('{')) continue;
      if (auto member = read_member(named[i])) call.members[i] = std::move(*member);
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
  if (bad_key) return refuse("not JSON");
  if (others) {
    // Every member must be JSON, even one that is not read.
    bool json = true;
    auto judge = [&](const base::json::MemberText& m) { json = json && base::json::read_member_value(m.value); };
    base::json::for_each_member(text, std::ref(judge));
    if (!json) return refuse("not JSON");
  }
  for (std::size_t i = 0; i < max_call_keys; ++i) {
    if (named[i].empty()) continue;
    auto member = read_member(named[i]);
    if (!member) {
      call.members = {};
      return refuse("not JSON");
    }
    call.members[i] = std::move(*member);
  }
  return call;
}

std::string invalid_call_text(std::string_view reason) { return fmt::format("invalid call: {}", reason); }

Json byte_array(Bytes bytes) { return Json::binary(std::move(bytes)); }

namespace {

template <class Number>
void append_number(std::string& out, Number n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The compact text of one value; the common answers (numbers, plain text)
// are written without a serializer.
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::binary: {
      out.reserve(out.size() + value.get_binary().size() * 4 + 2);
      out += '[';
      for (std::uint8_t b : value.get_binary()) {
        append_number(out, unsigned(b));
        out += ',';
      }
      if (out.back() == ',') out.back() = ']';
      else out += ']';
      return;
    }
    case Json::value_t::number_unsigned:
      append_number(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      append_number(out, value.get<std::int64_t>());
      return;
    case Json::value_t::string:
      if (const auto& s = value.get_ref<const std::string&>(); base::json::verbatim(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
      }
      break;
    default:
      break;
  }
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void append_message_text(std::string& out, MessageMembers members) {
  char separator = '{';
  for (const auto& [key, value] : members) {
    out += separator;
    separator = ',';
    // Member names are the framework's own plain words: no escaping needed.
    out += '"';
    out += key;
    out += "\":";
    append_value(out, *value);
  }
  out += '}';
}

std::string message_text(MessageMembers members) {
  std::string out;
  append_message_text(out, members);
  return out;
}

std::string_view service_of(std::string_view name) {
  if (!name.starts_with("plugin:")) return {};
  name.remove_prefix(7);
  return name.substr(0, name.find('|'));
}

}  // namespace fw
