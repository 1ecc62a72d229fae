/*
 * Takes a page's call from its text to its answer. outline_call() scans the text and checks the
 * limits, then read_call_object() builds the named members from the offsets it found, so both need
 * the same text. An Invoke carries the admitted call together with a Resolver, whose copies share
 * one State that lets a single answer through. Answers and channel messages both leave through
 * AppCore::enqueue(), and append_message_text() turns message members into JSON text.
 */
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

// Shared by the copies of one Resolver. The core is held weakly, so an unanswered call does not
// keep it alive. Only the caller that wins `answered` moves `callback` out, which is why that
// field needs no lock.
struct Resolver::State {
  std::weak_ptr<AppCore> core;
  std::string cmd;
  std::string webview;
  Json callback;
  std::atomic<bool> answered{false};

  bool answer(Outgoing::Kind kind, Json value) {
    // The test and the set are one atomic step: when two threads answer at once, one sees false
    // and goes on, the other gets false back.
    if (answered.exchange(true)) return false;
    // With the core already gone the answer is dropped, yet the call counts as answered and true
    // is returned.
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
  // Runs once per call, not per copy: copying a Resolver only copies the shared pointer. `core`
  // must not be null.
  core->call_started();
}

bool Resolver::resolve(Json value) const {
  return state_ && state_->answer(Outgoing::Kind::answer_ok, std::move(value));
}

bool Resolver::reject(std::string_view text) const {
  return state_ && state_->answer(Outgoing::Kind::answer_err, Json(std::string(text)));
}

// A default resolver has no call to answer, so it reports itself as answered, in line with
// resolve() and reject() returning false.
bool Resolver::answered() const { return !state_ || state_->answered; }

namespace {
// The accessors return references, so the stateless case needs a string that outlives the call.
const std::string no_name;
}  // namespace

const std::string& Resolver::command() const { return state_ ? state_->cmd : no_name; }
const std::string& Resolver::webview() const { return state_ ? state_->webview : no_name; }

Invoke::Invoke(std::shared_ptr<AppCore> core, InvokeBody body, std::string window, Caller origin,
               std::shared_ptr<const AccessEntries> entries, Resolver resolver)
    : core_(std::move(core)),
      body_(std::move(body)),
      window_(std::move(window)),
      origin_(std::move(origin)),
      entries_(std::move(entries)),
      resolver_(std::move(resolver)) {}

Scope Invoke::command_scope() const { return core_->context_.authority->command_scope(*entries_); }

// For "plugin:fs|read" the scope is looked up under "fs"; a command without a service uses
// app_manifest_key. No entry gives an empty Scope.
Scope Invoke::global_scope() const {
  const std::string_view service = service_of(name());
  const Scope* scope = core_->context_.authority->global_scope(service.empty() ? app_manifest_key : service);
  return scope ? *scope : Scope{};
}

App Invoke::app() const { return App(core_); }

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview, Json id)
    : core_(std::move(core)), webview_(std::move(webview)), id_(std::move(id)) {}

void Channel::send(Json message) const {
  // The channel id travels in the callback field and is copied, since a channel may send many
  // times.
  core_->enqueue(webview_, Outgoing{Outgoing::Kind::channel, id_, {}, std::move(message)});
}

// An absent member gives JSON null. Taking moves the content out but leaves the optional engaged,
// so the member still tests true afterwards.
Json CallMember::take() {
  if (text) return Json(std::move(*text));
  return value ? std::move(*value) : Json();
}

namespace {

// A member's value text into a call member; false when it is not JSON.
// plain: the outline found it a verbatim string.
bool read_member(std::string_view text, bool plain, CallMember& member) {
  if (plain) {
    // The span includes the quotes: "main" is six characters, of which the middle four are kept.
    member.text.emplace(text.substr(1, text.size() - 2));
    return true;
  }
  auto value = base::json::read_member_value(text);
  if (!value) return false;
  // A string with escapes also ends up in `text`, so callers find strings in one place however
  // they were written.
  if (value->is_string()) {
    member.text = std::move(value->get_ref<std::string&>());
  } else {
    member.value = std::move(*value);
  }
  return true;
}

}  // namespace

CallOutline outline_call(std::string_view text, std::string_view bytes_key,
                         std::initializer_list<std::string_view> keys) {
  CallOutline outline;
  std::size_t nesting = 0;
  std::size_t bytes_text = 0;
  // Members read only to judge the text: those not named, and repeats.
  bool others = false;
  bool bad_key = false;
  auto index_of = [&](std::string_view key) {
    std::size_t i = 0;
    for (std::string_view k : keys) {
      // Keys past the first max_call_keys are never matched. The value max_call_keys itself means
      // "not named".
      if (i < max_call_keys && k == key) return i;
      ++i;
    }
    return max_call_keys;
  };
  auto visit = [&](const base::json::MemberText& m) {
    nesting = std::max(nesting, m.nesting);
    std::optional<std::string> escaped;
    std::string_view key = m.key;
    if (!m.plain_key) {
      escaped = base::json::read_member_key(key);
      if (!escaped) {
        bad_key = true;
        return;
      }
      // The view points into `escaped`, which lives until the visit ends. Decoding lets a key
      // spelled with escapes match its plain name.
      key = *escaped;
    }
    // Assigned rather than added: if the bytes key repeats, only its last string is exempt from
    // the size limit.
    if (key == bytes_key && m.value.starts_with('"')) bytes_text = m.value.size();
    const std::size_t i = index_of(key);
    if (i == max_call_keys) {
      others = true;
    } else {
      // The later span replaces the earlier one, which the second pass will then never see, so the
      // text needs the extra check below.
      if (outline.named[i].size != 0) others = true;
      outline.named[i] = {static_cast<std::size_t>(m.value.data() - text.data()), m.value.size(), m.plain_string};
    }
  };
  const bool walked = base::json::for_each_member(text, std::ref(visit));
  const auto too_deep = [] { return fmt::format("nested too deeply ({} levels or more)", base::json::max_nesting); };
  // Depth and size are judged first because the branches below may parse values. The size leaves
  // out the bytes string: 70 MiB of text with a 10 MiB bytes string counts as 60 and passes.
  if (nesting >= base::json::max_nesting) {
    outline.refused = too_deep();
  } else if (text.size() - bytes_text > max_call_json) {
    outline.refused = fmt::format("its JSON is larger than {} MiB", max_call_json >> 20);
  } else if (!walked) {
    // Not an object the outline could walk: tell text that is no JSON at all
    // from a JSON value of another kind.
    if (base::json::nesting_of(text) >= base::json::max_nesting) {
      outline.refused = too_deep();
    } else {
      outline.refused = Json::parse(text, nullptr, false).is_discarded() ? "not JSON" : "not an object";
    }
  } else if (bad_key) {
    outline.refused = "not JSON";
  } else if (others) {
    // Every member must be JSON, even one that is not read.
    bool json = true;
    // Without unnamed or repeated members this walk is skipped, since read_call_object() finds
    // invalid named values itself.
    auto judge = [&](const base::json::MemberText& m) {
      json = json && (m.plain_string || base::json::read_member_value(m.value));
    };
    base::json::for_each_member(text, std::ref(judge));
    if (!json) outline.refused = "not JSON";
  }
  return outline;
}

CallObject read_call_object(std::string_view text, const CallOutline& outline) {
  CallObject call;
  auto member_text = [&](const CallOutline::Span& span) { return text.substr(span.at, span.size); };
  // Salvages what is needed to answer a refused call. Arrays and objects are skipped, and a value
  // that cannot be read just stays absent. `call` is captured by reference, so without the move
  // the return would copy it.
  auto refuse = [&](std::string reason) {
    call.refused = std::move(reason);
    for (std::size_t i = 0; i < max_call_keys; ++i) {
      const std::string_view value = member_text(outline.named[i]);
      if (value.empty() || value.starts_with('[') || value.starts_with('{')) continue;
      read_member(value, outline.named[i].plain, call.members[i]);
    }
    return std::move(call);
  };
  if (!outline.refused.empty()) return refuse(outline.refused);
  for (std::size_t i = 0; i < max_call_keys; ++i) {
    if (outline.named[i].size == 0) continue;
    if (!read_member(member_text(outline.named[i]), outline.named[i].plain, call.members[i])) {
      // Members read so far may include arrays or objects, which a refused call must not hold;
      // refuse() then reads the plain ones again.
      call.members = {};
      return refuse("not JSON");
    }
  }
  return call;
}

CallObject read_call_object(std::string_view text, std::string_view bytes_key,
                            std::initializer_list<std::string_view> keys) {
  return read_call_object(text, outline_call(text, bytes_key, keys));
}

std::string invalid_call_text(std::string_view reason) { return fmt::format("invalid call: {}", reason); }

Json byte_array(Bytes bytes) { return Json::binary(std::move(bytes)); }

namespace {

// A member whose value is a number, verbatim text, true, false or null: its
// text is known before anything is written.
struct PlainMember {
  std::string_view key;
  // May point into `digits` or into the value's own string, so a filled PlainMember must not be
  // copied and the value must outlive it.
  std::string_view text;
  bool quoted = false;
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char digits[24];
};

bool plain_member(PlainMember& m, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      m.text = {m.digits, std::to_chars(m.digits, m.digits + sizeof m.digits, value.get<std::uint64_t>()).ptr};
      return true;
    case Json::value_t::number_integer:
      m.text = {m.digits, std::to_chars(m.digits, m.digits + sizeof m.digits, value.get<std::int64_t>()).ptr};
      return true;
    case Json::value_t::boolean:
      m.text = value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::null:
      m.text = "null";
      return true;
    case Json::value_t::string:
      m.text = value.get_ref<const std::string&>();
      m.quoted = true;
      // A string that needs escaping returns false with `text` and `quoted` already set; callers
      // use them only after true.
      return base::json::verbatim(m.text);
    default:
      return false;
  }
}

// Any other value: a byte array's numbers, or the serializer's text.
void append_other(std::string& out, const Json& value) {
  if (!value.is_binary()) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  // Room for three digits and a comma per byte plus the brackets: {7, 255} reserves 10 and writes
  // the 7 characters of [7,255].
  out.reserve(out.size() + value.get_binary().size() * 4 + 2);
  out += '[';
  char digits[3];
  for (std::uint8_t b : value.get_binary()) {
    out.append(digits, std::to_chars(digits, digits + sizeof digits, unsigned(b)).ptr);
    out += ',';
  }
  // The last comma becomes the closing bracket. An empty array has no comma and gets its bracket
  // appended.
  if (out.back() == ',') out.back() = ']';
  else out += ']';
}

}  // namespace

void append_message_text(std::string& out, MessageMembers members) {
  // Most messages are a few plain members: measured first, written once.
  std::array<PlainMember, 3> plain;
  bool all_plain = members.size() <= plain.size();
  std::size_t size = 2;
  std::size_t i = 0;
  for (auto it = members.begin(); all_plain && it != members.end(); ++it, ++i) {
    plain[i].key = it->first;
    all_plain = plain_member(plain[i], *it->second);
    // The 4 is two key quotes, a colon and a comma; one comma too many is taken off at the resize.
    // {"id":7,"ok":true} measures 2 + 7 + 10 = 19, less 1 is 18.
    size += plain[i].key.size() + 4 + plain[i].text.size() + (plain[i].quoted ? 2 : 0);
  }
  if (all_plain) {
    const std::size_t start = out.size();
    // The size written is returned: this library hands the callback the
    // grown capacity rather than the size asked for.
    out.resize_and_overwrite(start + size - (members.size() == 0 ? 0 : 1), [&](char* p, std::size_t) {
      // The first `start` characters are the caller's text and stay. What is written from here
      // must match the measured size exactly, or it would run past the space asked for.
      char* w = p + start;
      auto put = [&w](std::string_view text) { w = std::copy(text.begin(), text.end(), w); };
      *w++ = '{';
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k != 0) *w++ = ',';
        *w++ = '"';
        put(plain[k].key);
        put("\":");
        if (plain[k].quoted) *w++ = '"';
        put(plain[k].text);
        if (plain[k].quoted) *w++ = '"';
      }
      *w++ = '}';
      return static_cast<std::size_t>(w - p);
    });
    return;
  }
  // The first separator opens the object. An empty list never gets here, as it counts as all plain
  // above, so the brace is always written.
  char separator = '{';
  for (const auto& [key, value] : members) {
    out += separator;
    separator = ',';
    // Member names are the framework's own plain words: no escaping needed.
    out += '"';
    out += key;
    out += "\":";
    if (PlainMember m; plain_member(m, *value)) {
      if (m.quoted) out += '"';
      out += m.text;
      if (m.quoted) out += '"';
    } else {
      append_other(out, *value);
    }
  }
  out += '}';
}

std::string message_text(MessageMembers members) {
  std::string out;
  append_message_text(out, members);
  return out;
}

std::string_view service_of(std::string_view name) {
  // "plugin:fs|read" gives "fs"; without a bar the whole rest is the service. The result is a view
  // into `name` and must not outlive it.
  if (!name.starts_with("plugin:")) return {};
  name.remove_prefix(7);
  return name.substr(0, name.find('|'));
}

}  // namespace fw
