#pragma once
// The IMAP transport of the e-mail subsystem: logging in, listing folders,
// and fetching one folder's new and older messages without changing anything
// on the server. The commands sent are LOGIN, LIST "" *, SELECT, UID SEARCH,
// UID FETCH ... BODY.PEEK[] and LOGOUT; nothing else.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/email/imap/connection.hpp"
#include "src/email/message.hpp"
#include "src/email/records.hpp"

namespace kestrova::email::imap {

inline constexpr std::string_view kLoginFailed = "IMAP login failed: ";

// A folder as offered to the user: its name exactly as LIST gives it.
struct FolderChoice {
  std::string path;
  std::string name;
  bool checked = false;
  bool operator==(const FolderChoice&) const = default;
};

// One fetched message.
struct FetchedMail {
  std::string uid;  // decimal
  std::string folder;
  ParsedMessage parsed;
  Bytes raw;
};

struct FolderSync {
  std::vector<FetchedMail> fetched;  // in the server's reply order
  FolderState state;                 // the folder's cursor after this call
};

// TCP, TLS and LOGIN to "host" or "host:port" (993 by default). LOGIN goes
// out as soon as the handshake is done; the greeting is read with its
// completion. Login failures are "IMAP login failed: " + the client's text.
std::expected<Connection, std::string> connect(std::string_view host, std::string_view user,
                                               std::string_view password, const Options& options = {});

// LIST "" *: every selectable folder in the server's order, junk (\Junk or
// \Spam) and trash (\Trash) folders unchecked, the rest by their name.
std::expected<std::vector<FolderChoice>, std::string> list_folders(Connection& connection);

// Sends LOGOUT and drops the connection; the outcome is of no interest.
void logout(Connection connection);

// connect, list_folders, logout (a LIST failure sends no LOGOUT).
std::expected<std::vector<FolderChoice>, std::string> list_folder_choices(std::string_view host,
                                                                          std::string_view user,
                                                                          std::string_view password,
                                                                          const Options& options = {});

// connect and logout: whether the server accepts the login.
std::expected<void, std::string> login(std::string_view host, std::string_view user, std::string_view password,
                                       const Options& options = {});

// Selects `path`, continues its cursor (or restarts it when the UIDVALIDITY
// changed), searches ALL or SINCE the date, and fetches the wanted UIDs in
// one UID FETCH with BODY.PEEK[]. At most `remaining` (>= 1) messages. On
// any failure nothing is returned and the stored cursor stays as it was.
std::expected<FolderSync, std::string> sync_folder(Connection& connection, std::string_view path,
                                                   const std::optional<FolderState>& state,
                                                   const std::optional<std::string>& sync_since,
                                                   std::size_t remaining);

}  // namespace kestrova::email::imap
