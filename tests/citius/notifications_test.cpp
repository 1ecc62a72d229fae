// Unread notifications: the grid reader, the index by case number and the
// page request.
#include "src/citius/notifications.hpp"

#include <gtest/gtest.h>

#include "src/citius/sync.hpp"
#include "tests/citius/platform.hpp"
#include "tests/support/citius_fake_cases.hpp"

namespace {

using namespace kestrova::citius;
using kestrova::testing::CitiusCases;
using kestrova::testing::CitiusFake;
using kestrova::testing::FakeNotification;

// ordered_json writes the keys in the order they were added, so comparing the text also pins the
// order of the fields.
std::string rows_json(const std::vector<NotificationRow>& rows) { return nlohmann::ordered_json(rows).dump(); }

// A row counts when it has a span whose id ends in "_IdDoc", in exactly that case, with text in
// it; "iddoc" and the blank span in the third row give nothing. The case number has no span of its
// own, and the second row shows that it stays empty when its cell cannot be located. White space
// is collapsed in the number and the reference, but the court unit keeps its double space.
TEST(NotificationsGrid, RowsByReferenceSpan) {
  const std::string grid =
      "<table id=\"gvNot\"><tr>"
      "<td><span id=\"gvNot_ctl02_lblOrigem\">Tribunal</span></td><td><span id=\"gvNot_ctl02_DataElaboracao\">05-03-2024</span></td>"
      "<td><span id=\"gvNot_ctl02_NomeTribunal\">Lisboa</span></td>"
      "<td><span id=\"gvNot_ctl02_DescricaoUnidadeOrganica\">Ju\xC3\xADzo  Local</span></td><td></td><td> 1234/20.0T8LSB \xC2\xA0 A</td>"
      "<td><span id=\"gvNot_ctl02_DescricaoEspecie\">A\xC3\xA7\xC3\xA3o Comum</span></td><td><span id=\"gvNot_ctl02_IdDoc\"> 123 \xC2\xA0 9 </span></td></tr>"
      "<tr><td><div><span id=\"gvNot_ctl03_DescricaoUnidadeOrganica\">J</span></div></td><td>99/21</td>"
      "<td><span id=\"gvNot_ctl03_IdDoc\">456</span></td></tr>"
      "<tr><td><span id=\"gvNot_ctl04_iddoc\">7</span><span id=\"gvNot_ctl05_IdDoc\"> </span></td></tr>"
      "<tr><td><span id=\"_lblOrigem\">O</span><span id=\"_IdDoc\">8</span></td></tr></table>";
  EXPECT_EQ(rows_json(parse_notifications_grid(grid)),
            R"([{"origem":"Tribunal","dataElaboracao":"05-03-2024","acto":"","tribunal":"Lisboa",)"
            "\"unOrg\":\"Ju\xC3\xADzo  Local\",\"processo\":\"1234/20.0T8LSB A\",\"especie\":\"A\xC3\xA7\xC3\xA3o Comum\","
            R"("referencia":"123 9"},)"
            R"({"origem":"","dataElaboracao":"","acto":"","tribunal":"","unOrg":"J","processo":"","especie":"","referencia":"456"},)"
            R"({"origem":"O","dataElaboracao":"","acto":"","tribunal":"","unOrg":"","processo":"","especie":"","referencia":"8"}])");
  // A page without the grid gives an empty list and no error, so the reader alone cannot tell a
  // login page from an empty inbox.
  EXPECT_TRUE(parse_notifications_grid(CitiusFake::login_page(false, true, std::nullopt)).empty());
}

// Fills the two fields the index is built from; the others keep their defaults.
NotificationRow notification(std::string processo, std::string referencia) {
  NotificationRow r;
  r.processo = std::move(processo);
  r.referencia = std::move(referencia);
  return r;
}

// Numbers are trimmed and then grouped as written, so a different letter case opens a group of its
// own. Rows without a number or without a reference are dropped. Of the nine rows, seven remain
// and fall into four groups, in the order they were first seen.
TEST(UnreadIndexTest, GroupsByExactNumberAndMatchesAroundTheHyphen) {
  const UnreadIndex index = index_unread({
      notification("123/20.0T8LSB", "1"), notification("123/20.0T8LSB", "1"), notification("123/20.0t8lsb", "2"),
      notification(" 123/20.0T8LSB-A ", "3"), notification("123/20.0T8LSB - B", "4"), notification("", "5"),
      notification("9/21", ""), notification("123/20.0T8LSB", "6")});
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0].first, "123/20.0T8LSB");
  // References 1, 1 and 6 share this number; the set keeps the repeated one once.
  EXPECT_EQ(index[0].second, (std::set<std::string>{"1", "6"}));
  EXPECT_EQ(index[1].first, "123/20.0t8lsb");
  EXPECT_EQ(index[2].first, "123/20.0T8LSB-A");

  using Set = std::set<std::string>;
  // The bare number gathers its own 1 and 6, the 2 stored in another letter case, and 3 and 4 from
  // the entries that continue with a hyphen.
  EXPECT_EQ(unread_refs_for_case(index, " 123/20.0T8LSB "), (Set{"1", "2", "3", "4", "6"}));
  // A number with a suffix gets its own entry and those of the bare number, but not those of a
  // sibling: 4 belongs to " - B" and stays out.
  EXPECT_EQ(unread_refs_for_case(index, "123/20.0T8LSB-A"), (Set{"1", "2", "3", "6"}));
  // The stored key is "123/20.0T8LSB - B" with its spaces, so this spelling does not reach
  // reference 4 and only the bare number's entries match.
  EXPECT_EQ(unread_refs_for_case(index, "123/20.0T8LSB-B"), (Set{"1", "2", "6"}));
  // A shared beginning is not enough; the longer number has to go on with a hyphen.
  EXPECT_EQ(unread_refs_for_case(index, "123/20"), Set{});
  EXPECT_EQ(unread_refs_for_case({}, "123/20.0T8LSB"), Set{});
}

TEST(UnreadFetch, ReadsTheGridOrFailsOnItsStatus) {
  CitiusFake fake(citius_test::test_ca());
  CitiusCases cases(fake);
  auto client = citius_test::client_for(fake);
  auto s = fake.settings();
  // The session is opened first, so that the last request recorded below is the fetch itself.
  ASSERT_TRUE(client.ensure_session_with({s.username, s.password}));
  cases.update([](CitiusCases::Model& m) {
    m.notifications = {FakeNotification{"Tribunal", "05-03-2024", "Notifica\xC3\xA7\xC3\xA3o", "Lisboa", "J1", " 1/20 ", "AC", "4711"}};
  });
  auto rows = fetch_unread_notifications(client);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].processo, "1/20");
  EXPECT_EQ((*rows)[0].referencia, "4711");
  EXPECT_EQ(fake.requests().back().target, "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");

  // The session stays open and only the grid's status changes, so the failure comes from the page
  // and not from the login.
  cases.update([](CitiusCases::Model& m) { m.notifications_status = 503; });
  rows = fetch_unread_notifications(client);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "NotCitIndex.aspx returned HTTP 503 at " + fake.base_url() +
                                      "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0");
}

}  // namespace
