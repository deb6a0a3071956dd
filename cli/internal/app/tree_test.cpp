/*
 * Checks the command tree as the parser sees it, and the helpers that build it. Two tests use the
 * full result of Tree(); the others call dest, checkInt and the tenant functions on small inputs
 * of their own.
 */
#include <gtest/gtest.h>

#include "argv/argv.hpp"
#include "tree.hpp"

namespace gorva::app {
namespace {

TEST(Tree, TopLevelCommandsInOrder) {
  auto root = Tree();
  std::vector<std::string> names;
  for (const auto& c : root->Subs) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"vm", "tag", "ci", "snapshot", "backup", "port", "device", "key",
                                             "api-key", "screen", "llm-proxy", "agent-ops-policy", "secret",
                                             "credit", "build", "tenant", "access", "issue", "login", "logout",
                                             "whoami", "update", "config", "version", "clipboard"}));
  // Holds only if the tree was linked after the last move of its commands.
  for (const auto& c : root->Subs) EXPECT_EQ(c.parent, root.get()) << c.Name;
}

TEST(Tree, Dest) {
  EXPECT_EQ(dest("--no-browser"), "no_browser");
  EXPECT_EQ(dest("-n"), "n");
  EXPECT_EQ(dest("---x-y-"), "x_y_");
}

// The limits are those of a signed 64-bit number: the smallest is accepted, and
// 9223372036854775808, one above the largest, is refused. Spaces around the number are dropped,
// but one after the sign is an error.
TEST(Tree, CheckInt) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"42", "42"},          {" 7 ", "7"},   {"+5", "+5"}, {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", ""}, {"1.5", ""}, {"", ""},   {"12x", ""},
      {"- 1", ""},
  };
  for (const auto& c : cases) {
    auto r = checkInt(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, std::vector<std::string>{c.want});
    }
  }
  // The message shows the value before trimming, with the tab written as \t.
  EXPECT_EQ(checkInt(" x\t").error(), "invalid int value: ' x\\t'");
}

TEST(Tree, WithTenantAddsOnlyWhereMissing) {
  // Verb a has no --tenant and must get the standard one; verb b has its own, which must stay the
  // only one.
  argv::Command n = noun("n", "h", {verb("a", "a"), verb("b", "b", {option("--tenant", "own")})});
  n = withTenant(n);
  ASSERT_EQ(n.Subs[0].Args.size(), 1u);
  EXPECT_EQ(n.Subs[0].Args[0].Flags, std::vector<std::string>{"--tenant"});
  EXPECT_EQ(n.Subs[0].Args[0].Help,
            "the tenant, from gorva tenant ls. You need it when you have more than one tenant. In a Gorva VM, the "
            "default is the tenant of the VM");
  ASSERT_EQ(n.Subs[1].Args.size(), 1u);
  EXPECT_EQ(n.Subs[1].Args[0].Help, "own");
  // withTenantOne adds without looking, so the one option becomes two.
  EXPECT_EQ(withTenantOne(n.Subs[1]).Args.size(), 2u);
}

// The verbs of llm-proxy are built lazily, so --tenant is known here only if withTenant's wrapper
// ran during the parse.
TEST(Tree, TenantGivenTwiceKeepsTheLast) {
  auto root = Tree();
  auto r = argv::Parse(*root, {"llm-proxy", "show", "--tenant", "a", "--tenant", "b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Str("tenant"), "b");
  EXPECT_EQ(r->Path, (std::vector<std::string>{"llm-proxy", "show"}));
}

}  // namespace
}  // namespace gorva::app
