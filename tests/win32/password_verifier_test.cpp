// Argon2id verifiers: what CheckVerifier accepts of verifiers made by libsodium and by other
// tools, what it refuses, that every answer costs one check, and that the memory it reuses holds
// nothing of a check once it is over.
#include "win32/password_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win32/accounts_testing.h"

namespace orva::win32::detail {
namespace {

using namespace std::string_view_literals;

// Made by libsodium (as accounts.db holds them) and by the reference library with other
// parameters, all of the password "correct horse" unless the row says otherwise.
constexpr std::string_view kStandard =
    "$argon2id$v=19$m=19456,t=2,p=1$9Cy408nWFR02w7Npom9CFg$"
    "vrfGT7wjs4DxLS2aqnOP15TjVshyNtUcOPPSAQbjGl4";
constexpr std::string_view kSmall =
    "$argon2id$v=19$m=8,t=1,p=1$jnmjfjTxPYC+zdTwYf0QOQ$1vWKj8qn+IRQyH20BSvNbQNKJoK3mdU2CYlMDpw9+p0";
constexpr std::string_view kMoreMemory =  // 64 MiB: more than the memory kept for checks
    "$argon2id$v=19$m=65536,t=1,p=1$iTbXyAp6qV4aLzdMXLXh8A$"
    "zTxZfcYGl9lDmE7AGLUiuMuTBXozJF9votGs42mD8Aw";
constexpr std::string_view kFourLanes =
    "$argon2id$v=19$m=64,t=2,p=4$NZuRCFIk9NTk4e4j8oVVug$"
    "vsal7Qzkraqr81hGZaepxRAshvVMd0dYWWQsTHQwQdo";
constexpr std::string_view kLongSaltAndHash =
    "$argon2id$v=19$m=256,t=1,p=1$ViqLjzjRcVMsDVBr4pdh1UB3QDkDwZiQ47QwjGCqHoE$"
    "9v8Xm+W3X4PBvBRk7rtNNEBAlBEKPZD1TGI0gtxp7rE40QF7Cl2vSzQToDoJlCgK5lzPXa4SRwTo9LFPfjR2dg";
constexpr std::string_view kShortestSaltAndHash = "$argon2id$v=19$m=32,t=3,p=1$aP6oz72CYik$/0wWow";
// Of the password "correct", a NUL and "horse".
constexpr std::string_view kWithNul =
    "$argon2id$v=19$m=8,t=1,p=1$+XGd8TfC3wsbED6VYWw84Q$mTiTFr1lLWFNQ+rs+jubbJC7PYt+GVCuZWIGTVaJ2Es";

struct Case {
  const char* what;
  std::string verifier;
  std::string_view password;
  bool matches;
};

// Replaces the first occurrence of from in text.
std::string Changed(std::string_view text, std::string_view from, std::string_view to) {
  std::string changed(text);
  changed.replace(changed.find(from), from.size(), to);
  return changed;
}

std::vector<Case> Cases() {
  const std::string made_here = MakeVerifier("correct horse");
  return {
      {"standard, right password", std::string(kStandard), "correct horse", true},
      {"made by MakeVerifier", made_here, "correct horse", true},
      {"standard, one letter off", std::string(kStandard), "correct horsf", false},
      {"standard, a space more", std::string(kStandard), "correct horse ", false},
      {"standard, empty password", std::string(kStandard), "", false},
      {"small memory", std::string(kSmall), "correct horse", true},
      {"more memory than is kept", std::string(kMoreMemory), "correct horse", true},
      {"more memory, wrong password", std::string(kMoreMemory), "correct", false},
      {"four lanes", std::string(kFourLanes), "correct horse", true},
      {"64-byte hash, 32-byte salt", std::string(kLongSaltAndHash), "correct horse", true},
      {"4-byte hash, 8-byte salt", std::string(kShortestSaltAndHash), "correct horse", true},
      // The password's length counts, not its first NUL.
      {"password with a NUL", std::string(kWithNul), "correct\0horse"sv, true},
      {"password up to its NUL", std::string(kWithNul), "correct", false},
      // A verifier altered in any part matches no longer.
      {"another hash", Changed(kSmall, "p0", "p1"), "correct horse", false},
      {"another salt", Changed(kSmall, "jnmj", "jnmk"), "correct horse", false},
      {"another pass count", Changed(kSmall, "t=1", "t=2"), "correct horse", false},
      {"another memory", Changed(kSmall, "m=8", "m=16"), "correct horse", false},
      {"another lane count", Changed(kFourLanes, "p=4", "p=2"), "correct horse", false},
      // Malformed: checked against the stand-in, never a match.
      {"empty verifier", "", "correct horse", false},
      {"Argon2i", Changed(kStandard, "argon2id", "argon2i"), "correct horse", false},
      {"version 16", Changed(kStandard, "v=19", "v=16"), "correct horse", false},
      {"no lane count", Changed(kStandard, ",p=1", ""), "correct horse", false},
      {"not base64", Changed(kStandard, "9Cy4", "9C!4"), "correct horse", false},
      {"salt of 4 bytes", Changed(kStandard, "9Cy408nWFR02w7Npom9CFg", "9Cy40w"), "correct horse",
       false},
      {"4 GiB of memory", Changed(kSmall, "m=8", "m=4194304"), "correct horse", false},
      {"nine lanes", Changed(kFourLanes, "p=4", "p=9"), "correct horse", false},
      {"something after the hash", std::string(kSmall) + "$x", "correct horse", false},
      {"the stand-in", std::string(kStandInVerifier), "", false},
  };
}

TEST(PasswordVerifierTest, MatchesOnlyItsPasswordAndEveryAnswerCostsOneCheck) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::uint64_t before = testing::VerificationCount();
    EXPECT_EQ(CheckVerifier(c.verifier, c.password), c.matches);
    EXPECT_EQ(testing::VerificationCount() - before, 1u);
    // No block derived from the password stays behind in the memory the next check reuses.
    EXPECT_TRUE(testing::VerificationMemoryWiped());
  }
}

// More checks at once than there are work areas, some in a kept area and some in memory of
// their own: each answer stays its verifier's.
TEST(PasswordVerifierTest, ChecksAtOnceKeepTheirOwnAnswers) {
  const std::vector<Case> cases = Cases();
  std::vector<int> answers(cases.size(), -1);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back(
          [&, i] { answers[i] = CheckVerifier(cases[i].verifier, cases[i].password) ? 1 : 0; });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].matches ? 1 : 0) << cases[i].what;
  }
  EXPECT_TRUE(testing::VerificationMemoryWiped());
}

}  // namespace
}  // namespace orva::win32::detail
