/*
 * Runs whoami and the tenant commands as a user would type them and compares exit code, standard
 * output and standard error with exact texts. Every case builds a new Harness, queues the answer
 * of the fake backend and then runs the words, so no state passes between cases. The homes hold no
 * SSH blocks, which is why the refresh after whoami, ls and create asks for nothing more.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;
using testkit::json;

// The entry beta is not a map, to show that one malformed size does not stop the listing.
const char* sizes = R"({"default":"small","sizes":{
  "xl":{"vcpus":4,"mem_mib":16384,"disk_gb":80,"awake_per_hour":0.08,"asleep_per_hour":0.004},
  "beta":"not a map",
  "small":{"vcpus":1,"mem_mib":2048,"disk_gb":10,"awake_per_hour":0.010,"asleep_per_hour":0.001}}})";

// The order is neither that of the answer (xl, beta, small) nor that of the names: small comes
// first and the malformed beta last. Memory is shown in GB, so 2048 MiB gives 2 GB, and the price
// 0.010 keeps its final zero. For beta the missing values print as None and the memory as 0. The
// custom line follows even when the answer has no sizes at all.
const char* sizeLines =
    "sizes:\n"
    "  small 1 vCPU, 2 GB, 10 GB disk, $0.010/h awake, $0.001/h asleep   (default)\n"
    "  xl    4 vCPU, 16 GB, 80 GB disk, $0.08/h awake, $0.004/h asleep\n"
    "  beta  None vCPU, 0 GB, None GB disk, $None/h awake, $None/h asleep\n"
    "  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. 5 GB of disk per GB of memory\n";

// The cases cover the branches of runner::whoami. The count of usable tenants picks the first
// line: one named entry among four still gives the form for a single tenant, with its VM count,
// while two give "2 tenants" and <tenant> in the examples. The "tenants" line depends on the key
// alone: an empty list prints a bare heading, a missing key no line. Missing domains print as
// None, and an empty email as "no email".
TEST(Whoami, Answers) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"no tenant yet", R"({"tenant":null,"email":"a@b.c","workspace":"https://w"})",
       "a@b.c: no name yet; choose one at https://w\n"},
      {"one tenant",
       std::string(R"({"tenant":"acme","email":"a@b.c","vms":3,"keys":2,"domain":"gorva.cloud","apps_domain":"gorva.app",
          "tenants":[{"name":"acme","role":"owner","default":true}],"sizes":)") + sizes + "}",
       std::string("tenant acme (a@b.c): 3 VMs, 2 keys\n"
                   "tenants    acme (owner, default)\n"
                   "ssh names  <vm>.acme.gorva.cloud\n"
                   "app URLs   https://<vm>-<port>--acme.gorva.app\n") +
           sizeLines},
      {"two tenants, api key without email",
       R"({"tenant":"acme","email":"","keys":2,"domain":"d","apps_domain":"a",
          "principal":{"kind":"api_key","name":"ci"},
          "tenants":[{"name":"acme","role":"owner","default":1},{"name":"beta","role":"contributor"}]})",
       "the API key ci, made by no email: 2 tenants, 2 keys\n"
       "tenants    acme (owner, default), beta (contributor)\n"
       "ssh names  <vm>.<tenant>.d\n"
       "app URLs   https://<vm>-<port>--<tenant>.a\n"
       "sizes:\n"
       "  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. 5 GB of disk per GB of memory\n"},
      {"no tenants key, a VM's credential, empty tenants absent",
       R"({"tenant":"acme","email":"a@b.c","vms":1,"keys":0,"principal":{"kind":"vm","name":"web1"}})",
       "tenant acme (the VM web1, made by a@b.c): 1 VMs, 0 keys\n"
       "ssh names  <vm>.acme.None\n"
       "app URLs   https://<vm>-<port>--acme.None\n"
       "sizes:\n"
       "  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. 5 GB of disk per GB of memory\n"},
      {"entries without a name do not count",
       R"({"tenant":"acme","email":"e","vms":2,"keys":1,"domain":"d","apps_domain":"a",
          "tenants":[{"name":"acme","role":"owner","default":true},{"name":""},{"name":5},"not a map"]})",
       "tenant acme (e): 2 VMs, 1 keys\n"
       "tenants    acme (owner, default)\n"
       "ssh names  <vm>.acme.d\n"
       "app URLs   https://<vm>-<port>--acme.a\n"
       "sizes:\n"
       "  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. 5 GB of disk per GB of memory\n"},
      {"empty tenants list", R"({"tenant":"t","email":"e","vms":0,"keys":0,"domain":"d","apps_domain":"a","tenants":[]})",
       "tenant t (e): 0 VMs, 0 keys\n"
       "tenants    \n"
       "ssh names  <vm>.t.d\n"
       "app URLs   https://<vm>-<port>--t.a\n"
       "sizes:\n"
       "  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. 5 GB of disk per GB of memory\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // One answer is enough: whoami hands it on to writeBlocks, so there is no second call.
    h.backend->expect({"whoami", {}, ""}, json(c.answer));
    auto r = h.run({"whoami"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    // An empty standard error also shows that the step for the SSH blocks adds no message of its
    // own to the output.
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// A refused call gives exit code 1 and the service's message after "gorva: " on standard error.
// Standard output stays empty, so a script that reads it never takes an error for an answer.
TEST(Whoami, ServiceErrorIsPrinted) {
  Harness h;
  h.backend->expect({"whoami", {}, ""}, std::unexpected(common::Error{"unauthorized", "who are you"}));
  auto r = h.run({"whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: who are you\n");
}

TEST(Tenant, Verbs) {
  // One row for each run: the words typed, the operation and arguments that the service must get,
  // its answer, and both outputs. Two rows answer oddly on purpose: a map in place of the tenant
  // list prints only the table's heading, and null for create still counts as success. The row
  // with bé checks that columns are padded by characters and not bytes: é takes two bytes in
  // UTF-8, yet bé gets four spaces, to match acme with two.
  struct Case {
    std::vector<std::string> words;
    std::string op;
    common::Map args;
    std::string answer;
    std::string out;
    std::string err;
  } cases[] = {
      {{"tenant", "ls"}, "tenants", {}, R"([{"name":"acme","role":"owner","default":true},{"name":"bé","role":"contributor"}])",
       "NAME  ROLE         DEFAULT\nacme  owner        *\nbé    contributor\n", ""},
      {{"tenant", "ls"}, "tenants", {}, R"({"not":"a list"})", "NAME  ROLE  DEFAULT\n", ""},
      {{"tenant", "create", "acme"}, "tenant-create", {{"name", "acme"}}, "null",
       "created the tenant acme. You own it. Make a VM in it: gorva vm create <vm> --tenant acme\n", ""},
      {{"tenant", "rm", "acme", "--yes"}, "tenant-rm", {{"name", "acme"}}, "{}", "deleted the tenant acme\n", ""},
      {{"tenant", "share", "acme", "x@y.z"}, "tenant-share", {{"email", "x@y.z"}, {"name", "acme"}},
       R"({"email":"X@y.z"})", "invited X@y.z to acme: the invite email has a link to accept\n",
       "use: gorva access grant member x@y.z --role contributor --tenant acme\n"},
      {{"tenant", "unshare", "acme", "x@y.z"}, "tenant-unshare", {{"email", "x@y.z"}, {"name", "acme"}},
       R"({"email":"x@y.z","revoked":["web1","db"]})",
       "stopped sharing acme with x@y.z (or its invite)\n"
       "its VMs in acme have the role none now: web1, db. The owner gives one access again: gorva access grant vm "
       "<vm> --role contributor --tenant acme\n",
       "use: gorva access revoke member x@y.z --tenant acme\n"},
      {{"tenant", "members", "acme"}, "tenant-members", {{"name", "acme"}},
       R"([{"kind":"account","name":"Ann","role":"owner","email":"a@b.c"},
           {"kind":"api_key","name":"ci","role":"contributor","email":"a@b.c"},
           {"kind":"vm","name":"web1","role":"none","email":""},
           {"email":"old@b.c","role":"contributor"}])",
       "KIND     NAME     ROLE         MADE BY\n"
       "account  Ann      owner        -\n"
       "api-key  ci       contributor  a@b.c\n"
       "vm       web1     none         -\n"
       "account  old@b.c  contributor  -\n",
       "use: gorva access ls --tenant acme\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({c.op, c.args, ""}, json(c.answer));
    auto r = h.run(c.words);
    // The rows have no name of their own, so the words typed identify the one that failed.
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// No answer is queued, because the command must stop before it calls the service. The name is
// shown as typed, with its capital letter.
TEST(Tenant, RmWithoutYesRefusesBeforeAnyCall) {
  Harness h;
  auto r = h.run({"tenant", "rm", "Acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: this deletes the tenant Acme, its credit, secrets and LLM proxy switch for good; repeat "
                   "with --yes\n");
  // The text and exit code alone would not prove that nothing was deleted; the empty list of calls
  // does.
  EXPECT_TRUE(h.backend->sent.empty());
}

}  // namespace
}  // namespace gorva::app
