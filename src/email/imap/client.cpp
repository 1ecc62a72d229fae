/*
 * Logs in to an IMAP server, lists its folders and fetches one folder's messages, sending commands
 * through Connection::run and interpreting the untagged replies. connect supplies the logged-in
 * connection that list_folders and sync_folder work on, and logout consumes it. sync_folder has to
 * select the mailbox first, because the search and the fetch act on the selected one; it then
 * picks UIDs from the search result and computes the folder's next state. Errors are returned as
 * text and end the operation without a partial result.
 */
#include "src/email/imap/client.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "src/email/imap/uids.hpp"
#include "src/email/parse.hpp"
#include "src/email/rules.hpp"

namespace kestrova::email::imap {
namespace {

std::unexpected<std::string> login_failed(std::string_view why) {
  return std::unexpected(std::string(kLoginFailed) + std::string(why));
}

bool has_flag(const Value& attributes, std::string_view flag) {
  return std::any_of(attributes.items.begin(), attributes.items.end(),
                     [&](const Value& a) { return a.is_atom(flag); });
}

// Wraps the response code's argument in an atom so that Value::number does the parsing. An
// argument that is not a number is passed over; the first usable one wins.
std::optional<std::int64_t> uid_validity_of(const std::vector<Response>& responses) {
  for (const auto& r : responses) {
    if (r.code != "UIDVALIDITY") continue;
    Value v{Value::Kind::Atom, base::text::ascii_upper(base::text::trim(r.code_args)), {}};
    if (auto n = v.number()) return *n;
  }
  return std::nullopt;
}

// The UID and BODY[] of one FETCH reply, when it carries both.
struct FetchItem {
  std::optional<std::uint32_t> uid;
  // Points into the Response that was read, so it is valid only while that Response lives. It
  // stays null when BODY[] is absent or not a string.
  const std::string* body = nullptr;
};

// A FETCH reply is one flat list of names and values, such as (UID 7 BODY[] "text"), so the loop
// steps by two. Other attributes are ignored, but a UID that is not a number makes the reply
// unreadable.
std::expected<FetchItem, std::string> read_fetch(const Response& r) {
  if (r.values.size() != 1 || r.values[0].kind != Value::Kind::List) return std::unexpected(std::string(kUnreadable));
  const auto& items = r.values[0].items;
  FetchItem out;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& name = items[i];
    const Value& value = items[i + 1];
    if (name.is_atom("UID")) {
      out.uid = value.number();
      if (!out.uid) return std::unexpected(std::string(kUnreadable));
    } else if (name.is_atom("BODY[]")) {
      if (value.kind == Value::Kind::String) out.body = &value.text;
    }
  }
  // The loop leaves out a last name without a value; this turns such a list into an error.
  if (items.size() % 2 != 0) return std::unexpected(std::string(kUnreadable));
  return out;
}

}  // namespace

std::expected<Connection, std::string> connect(std::string_view host, std::string_view user,
                                               std::string_view password, const Options& options) {
  const HostPort target = split_host(host);
  // Refused arguments fail before a byte goes out, TCP included.
  auto quoted_user = quoted_string(user);
  if (!quoted_user) return login_failed(quoted_user.error());
  auto quoted_password = quoted_string(password);
  if (!quoted_password) return login_failed(quoted_password.error());
  auto connection = Connection::open(target.host, target.port, options);
  // TCP and TLS errors are passed on as they are. The login prefix is put only on refused
  // arguments and on a failed LOGIN command.
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto done = connection->run("LOGIN " + *quoted_user + " " + *quoted_password);
  if (!done) return login_failed(done.error());
  return std::move(*connection);
}

std::expected<std::vector<FolderChoice>, std::string> list_folders(Connection& connection) {
  auto responses = connection.run("LIST \"\" *");
  if (!responses) return std::unexpected(std::move(responses.error()));
  std::vector<FolderChoice> folders;
  for (const auto& r : *responses) {
    if (r.name != "LIST") continue;
    // A LIST reply holds the attributes, the hierarchy delimiter and the name. The name may be an
    // atom or a string, but not a list or NIL. One malformed reply fails the whole listing, so
    // that no folder goes missing unnoticed.
    if (r.values.size() != 3 || r.values[0].kind != Value::Kind::List || r.values[2].kind == Value::Kind::List ||
        r.values[2].kind == Value::Kind::Nil)
      return std::unexpected(std::string(kUnreadable));
    const Value& attributes = r.values[0];
    // Such a name cannot be selected, so sync_folder could not read it.
    if (has_flag(attributes, "\\Noselect")) continue;
    const bool junk = has_flag(attributes, "\\Junk") || has_flag(attributes, "\\Spam");
    const bool trash = has_flag(attributes, "\\Trash");
    const std::string& path = r.values[2].text;
    folders.push_back({path, path, rules::folder_checked_by_default(path, junk, trash)});
  }
  return folders;
}

// Takes the connection by value, so it is closed on return whether or not the server answered.
void logout(Connection connection) { (void)connection.run("LOGOUT"); }

std::expected<std::vector<FolderChoice>, std::string> list_folder_choices(std::string_view host,
                                                                          std::string_view user,
                                                                          std::string_view password,
                                                                          const Options& options) {
  auto connection = connect(host, user, password, options);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto folders = list_folders(*connection);
  if (!folders) return folders;
  logout(std::move(*connection));
  return folders;
}

std::expected<void, std::string> login(std::string_view host, std::string_view user, std::string_view password,
                                       const Options& options) {
  auto connection = connect(host, user, password, options);
  if (!connection) return std::unexpected(std::move(connection.error()));
  logout(std::move(*connection));
  return {};
}

std::expected<FolderSync, std::string> sync_folder(Connection& connection, std::string_view path,
                                                   const std::optional<FolderState>& state,
                                                   const std::optional<std::string>& sync_since,
                                                   std::size_t remaining) {
  auto mailbox = quoted_string(path);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  auto selected = connection.run("SELECT " + *mailbox);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // A server that reports no UIDVALIDITY is treated as reporting 0. This has to come before the
  // picking below, which starts from the state chosen here.
  const FolderState start = continue_or_restart(state, uid_validity_of(*selected).value_or(0));

  auto criteria = rules::imap_search_criteria(sync_since);
  if (!criteria) return std::unexpected(std::move(criteria.error()));
  auto searched = connection.run("UID SEARCH " + *criteria);
  if (!searched) return std::unexpected(std::move(searched.error()));
  // Merges all SEARCH replies, drops duplicates and sorts from highest to lowest: 3, 9, 3 and 5
  // become 9, 5, 3. Both pick_uids and advance receive this list.
  std::set<std::uint32_t, std::greater<>> found;
  for (const auto& r : *searched) {
    if (r.name != "SEARCH") continue;
    for (const auto& v : r.values) {
      auto uid = v.number();
      if (!uid) return std::unexpected(std::string(kUnreadable));
      found.insert(*uid);
    }
  }
  const std::vector<std::uint32_t> uids(found.begin(), found.end());
  const auto wanted =
      pick_uids(uids, start.highest_uid, start.backfill_uid, parse_gaps(start.delta_cursor), remaining);

  FolderSync out;
  // A UID FETCH needs at least one UID, so nothing is sent when none is wanted; the state is still
  // computed below.
  if (!wanted.empty()) {
    // PEEK keeps the server from setting the \Seen flag. The reply names the item BODY[] without
    // PEEK, which is the name read_fetch looks for.
    auto fetched = connection.run("UID FETCH " + uid_set(wanted) + " BODY.PEEK[]");
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // Holds the UIDs still awaited. Each is erased when its message is taken, so a repeated reply
    // does not add the message twice.
    std::set<std::uint32_t> open(wanted.begin(), wanted.end());
    for (const auto& r : *fetched) {
      if (r.name != "FETCH") continue;
      auto item = read_fetch(r);
      if (!item) return std::unexpected(std::move(item.error()));
      // Replies without a UID or a body, and replies for UIDs not asked
      // for (or already taken), are no message of this batch.
      if (!item->uid || !item->body || open.erase(*item->uid) == 0) continue;
      auto parsed = parse::parse_message(*item->body);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      out.fetched.push_back({std::to_string(*item->uid), std::string(path), std::move(*parsed),
                             Bytes(item->body->begin(), item->body->end())});
    }
  }
  // Gets the UIDs asked for, not those that were answered: a message deleted since the search has
  // no reply, and that is not an error.
  out.state = advance(start, uids, wanted);
  return out;
}

}  // namespace kestrova::email::imap
