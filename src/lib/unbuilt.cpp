#include "src/lib/unbuilt.hpp"

namespace kestrova::unbuilt {
namespace {

Reply not_available(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

Reply email_probe_imap(Ctx&, string, string, string, string, optional<string>) { return not_available("email_probe_imap"); }
Reply email_mailbox_settings(Ctx&, string) { return not_available("email_mailbox_settings"); }
Reply email_list_mailbox_folders(Ctx&, string) { return not_available("email_list_mailbox_folders"); }
Reply email_test_mailbox(Ctx&, string) { return not_available("email_test_mailbox"); }
Reply email_sync(Ctx&, string) { return not_available("email_sync"); }

}  // namespace kestrova::unbuilt
