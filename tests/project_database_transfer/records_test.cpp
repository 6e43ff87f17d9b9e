/*
 * Checks the value types and validators that database transfers build on: random tokens, database
 * names, operation tokens and secret text. The tests share no state and compare fixed inputs with
 * exact results or error texts, so a changed limit, alphabet or message shows up here first.
 */
#include "project_database_transfer/records.hpp"

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"

namespace velmora::project_database_transfer {
namespace {

using testing::status_text;

TEST(RandomToken, DrawsFromTheAlphabetAndRedrawsTheTopValues) {
  EXPECT_EQ(*random_token(0), "");
  const auto token = *random_token(32);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(is_ascii_alnum_text(token));
  // The top six bits index the alphabet; 62 and 63 (top five bits all ones) are drawn again.
  const std::vector<std::uint32_t> values = {0x00000000u, 0xF8000000u, 0xFC000000u, 0x04000000u, 0xF4000000u,
                                             0xFFFFFFFFu, 0x68000000u};
  // Shifted right by 26 bits, the seven values give 0, 62, 63, 1, 61, 63 and 26. The three above
  // 61 are skipped, which leaves A, B, 9 and a; the alphabet therefore runs A-Z, a-z, 0-9. A fifth
  // character finds no value left and fails.
  EXPECT_EQ(*token_from_values(values, 4), "AB9a");
  EXPECT_EQ(token_from_values(values, 5).error().text(), "random token source is exhausted");
}

TEST(TransferNames, DatabaseNamesAndOperationTokens) {
  // One letter plus 62 more makes 63 characters, the longest name accepted here; one more is
  // refused, and so is a name of two.
  const std::string longest = "D" + std::string(62, 'b');
  const struct {
    std::string name;
    bool valid;
  } names[] = {{"a_1", true},       {longest, true},  {"ab", false},    {longest + "c", false}, {"1ab", false},
               {"_ab", false},      {" ab", false},   {"ab-c", false},  {"abé", false},         {"ab ", false}};
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(status_text(validate_target_database_name(name)), valid ? "ok" : "target database name is invalid") << name;
  }
  const std::string token(32, 'A');
  EXPECT_EQ(status_text(validate_database_operation_token(token)), "ok");
  // One character short, one too many, and the right length with a character that is not
  // alphanumeric.
  for (const std::string& bad : {std::string(31, 'A'), std::string(33, 'A'), std::string(31, 'A') + "_"}) {
    EXPECT_EQ(status_text(validate_database_operation_token(bad)), "database rollback receipt is invalid") << bad;
  }
}

TEST(SecretText, MovesAndDuplicatesKeepTheTextAndClearTheSource) {
  SecretText secret(std::string(40, 's'));
  SecretText moved(std::move(secret));
  EXPECT_EQ(secret.reveal(), "");  // NOLINT(bugprone-use-after-move): the source is wiped on purpose
  EXPECT_EQ(moved.reveal(), std::string(40, 's'));
  const auto connection = DatabaseTargetConnection::sql_server_administrator(std::move(moved));
  const auto copy = connection.duplicate();
  EXPECT_EQ(copy.user, "sa");
  EXPECT_EQ(copy.password.reveal(), connection.password.reveal());
}

}  // namespace
}  // namespace velmora::project_database_transfer
