/*
 * Runs the vm metrics command from its words to its printed text, against a backend that is told
 * beforehand which call to expect and what to answer. The order inside a case matters: make the
 * Harness, set the zone, queue the expected call, run, then compare exit code, stdout and stderr.
 * The tables of cases make a fresh Harness for each case, so one queued call cannot serve another.
 * The zone is different: the C library keeps it for the whole process, so the tests that check
 * times set it themselves.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/json.hpp"
#include "common/render.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;
using testkit::json;

constexpr std::int64_t now = 1'700'000'000;  // the kit's clock: 2023-11-14 22:13:20 UTC

// The C library keeps the zone it read last, so changing TZ alone may leave local times in the
// zone of an earlier case. tzset makes it read the variable again; call this before h.run.
void zone(Harness& h, const char* tz) {
  h.env.set("TZ", tz);
  tzset();
}

// The request carries the zone as utc_offset in minutes, with the sign turned round from TZ: POSIX
// counts hours west of UTC, so IST-5:30 is sent as 330 and EST5 as -300. The span is sent as a
// point in time, the clock minus the span. Fractions of a second are cut: 1m0.9s is 60.9 seconds
// and gives now - 60. Both ends of the range are accepted, 1m and 31d, the latter also as 744h.
TEST(VmMetrics, SendsOffsetAndSpan) {
  struct Case {
    const char* tz;
    std::vector<std::string> extra;
    // Minutes east of UTC.
    std::int64_t offset;
    // Epoch seconds, or nullopt when the request must have no since key at all, which leaves the
    // default span to the service.
    std::optional<std::int64_t> since;
  } cases[] = {
      {"UTC", {}, 0, std::nullopt},
      // Zones in the POSIX form, which the C runtime of Windows reads too (it has no zone names).
      {"IST-5:30", {}, 330, std::nullopt},
      {"EST5", {}, -300, std::nullopt},
      {"CET-1", {}, 60, std::nullopt},
      {"UTC", {"--since", "7d"}, 0, now - 7 * 86400},
      {"UTC", {"--since", "+1d"}, 0, now - 86400},
      {"UTC", {"--since", "31d"}, 0, now - 31 * 86400},
      {"UTC", {"--since", "90s"}, 0, now - 90},
      {"UTC", {"--since", "1m"}, 0, now - 60},
      {"UTC", {"--since", "1h30m"}, 0, now - 5400},
      {"UTC", {"--since", " +6h "}, 0, now - 6 * 3600},
      {"UTC", {"--since=1.5m"}, 0, now - 90},
      {"UTC", {"--since", "1m0.9s"}, 0, now - 60},
      {"UTC", {"--since", "60000ms"}, 0, now - 60},
      {"UTC", {"--since", "744h"}, 0, now - 31 * 86400},
      {"UTC", {"--since", ".5h"}, 0, now - 1800},
  };
  for (const auto& c : cases) {
    Harness h;
    zone(h, c.tz);
    Map args{{"name", "web1"}, {"utc_offset", c.offset}};
    if (c.since) args["since"] = *c.since;
    // An empty map is answer enough, because this test looks at the request. The command must
    // still end with 0 and print nothing on stderr. The third field is the tenant from --tenant.
    h.backend->expect({"metrics", args, "acme"}, json("{}"));
    std::vector<std::string> words{"vm", "metrics", "web1", "--tenant", "acme"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = h.run(words);
    EXPECT_EQ(r.code, 0) << c.tz << " " << ::testing::PrintToString(c.extra);
    EXPECT_EQ(r.err, "") << c.tz << " " << ::testing::PrintToString(c.extra);
  }
}

// Values next to accepted ones show where the line runs. 59.9s is not rounded up to a minute, and
// 745h is one hour above 31 days. 1h30m is good, but 1h30 lacks its last unit; 1.5m is good, but
// 1.5d is not; blanks may stand around a value, but not inside it as in 1 d. The huge numbers
// guard the arithmetic: 2562047788015215h is 9223372036854774000 seconds, which still fits in 64
// bits and must be refused by the range, while the larger ones would overflow.
TEST(VmMetrics, SinceOutsideTheSpanIsAUsageError) {
  const char* bad[] = {"59s", "59.9s",  "32d",  "745h", "1.5d", "=-1d",  "=-1h", "1y",  "",   "1h30", "d",
                       "h",   "1e3s",   "1d1h", "1 d",  ".",    "1..5m", "99999999999999999999d",
                       "9223372036854775807d", "9223372036854775807h", "2562047788015215h", "0"};
  for (std::string v : bad) {
    Harness h;
    // A leading = is a mark of this table, not part of the value. It asks for the one-word form
    // --since=VALUE, since -1d as a word of its own could be taken for an option.
    bool eq = v.starts_with("=");
    std::vector<std::string> words{"vm", "metrics", "web1"};
    if (eq || v.empty()) {
      words.push_back("--since=" + (eq ? v.substr(1) : v));
      // The mark goes away after the word is built, so that v is again what the command saw and
      // the message below quotes -1d, not =-1d.
      if (eq) v = v.substr(1);
    } else {
      words.insert(words.end(), {"--since", v});
    }
    auto r = h.run(words);
    EXPECT_EQ(r.code, 2) << v;
    EXPECT_EQ(r.out, "") << v;
    // The whole of stderr is compared, usage line included, so a new option of the command changes
    // this text too. The value is quoted as the user typed it.
    EXPECT_EQ(r.err, "usage: gorva vm metrics [-h] [--since SINCE] [--parts] [--tenant TENANT] vm\n"
                     "gorva vm metrics: error: argument --since: " +
                         common::Repr(v) + " is not a time back: give 1m to 31d, for example 30m, 6h, 1d or 7d\n")
        << v;
  }
}

// Compares the whole of stdout, so column widths count as well. In the main table a missing or
// null cell prints as - while a zero prints as a value, such as 0 B or $0.0000. COST adds memory
// and disk: 0.00002 + 0.00001 is 0.00003, shown as <$0.0001 so that it does not look free. LLM
// cost stays in its own column. A row that is not a map still takes a line, at the epoch's 00:00.
// In the section of LLM calls, missing counts print as None.
TEST(VmMetrics, Tables) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    // The service's answer as JSON text, partly malformed on purpose: the command must print what
    // it can and still end with 0.
    std::string answer;
    std::string out;
  } cases[] = {
      {"minute steps over six hours show HH:MM",
       {},
       R"({"name":"web1","since":1699978400,"until":1700000000,"step":60,"rows":[
           {"at":1699978460,"state":"awake","cpu_pct":12.5,"ram_used":1073741824,"ram_total":2147483648,
            "disk_used":5368709120,"disk_total":10737418240,"net_in":1536,"net_out":500,
            "memory_cost":0.00002,"disk_cost":0.00001,"llm_cost":0},
           {"at":1699978520,"state":null,"disk_used":1,"net_out":0,"disk_cost":0.0012},
           "junk"]})",
       "web1: from 2023-11-14 16:13 to 22:13, one row each minute\n"
       "TIME   STATE  CPU    RAM            DISK            NET-IN  NET-OUT  COST      LLM-COST\n"
       "16:14  awake  12.5%  1.0 of 2.0 GB  5.0 of 10.0 GB  1.5 KB  500 B    <$0.0001  $0.0000\n"
       "16:15  -      -      -              -               -       0 B      $0.0012   -\n"
       "00:00  -      -      -              -               -       -        -         -\n"},
      {"hourly steps over seven days show MM-DD HH:MM, up to now at the latest",
       {"--since", "7d"},
       R"({"name":"web1","since":1699395200,"until":1700003600,"step":3600,"rows":[
           {"at":1699400000,"state":"asleep","cpu_pct":0,"ram_used":0,"ram_total":2147483648,"net_in":0,"net_out":0,
            "memory_cost":0.0001}]})",
       "web1: from 2023-11-07 22:13 to 22:13, one row each hour\n"
       "TIME         STATE   CPU  RAM            DISK  NET-IN  NET-OUT  COST     LLM-COST\n"
       "11-07 23:33  asleep  0%   0.0 of 2.0 GB  -     0 B     0 B      $0.0001  -\n"},
      {"parts and LLM calls",
       {"--parts"},
       R"({"name":"web1","since":1699996400,"until":1700000000,"step":60,"rows":[
           {"at":1699999950,"memory_gb_hours":0.5,"memory_cost":0.0007,"disk_gb_hours":150,"disk_cost":0.00002,
            "models":[{"provider":"anthropic","model":"claude-x","cost":0.5,"input_tokens":1200,"output_tokens":300,
                       "cache_read_tokens":50},
                      {"provider":null,"model":"m","cost":null,"credits":12.5},
                      {"input_tokens":0,"credits":0}]},
           {"at":1700000000,"memory_gb_hours":12.34,"memory_cost":0,"disk_gb_hours":0,"models":"junk"}],
         "llm":[{"agent":"claude","provider":"anthropic","model":"claude-x","calls":3,"input_tokens":1200,
                 "cache_read_tokens":50,"output_tokens":300,"cost":0.5,"billing":"plan"},
                {"agent":null,"cost":0.00002,"billing":"api"},
                {}]})",
       "web1: from 2023-11-14 21:13 to 22:13, one row each minute\n"
       "TIME   STATE  CPU  RAM  DISK  NET-IN  NET-OUT  COST     LLM-COST\n"
       "22:12  -      -    -    -     -       -        $0.0007  -\n"
       "22:13  -      -    -    -     -       -        $0.0000  -\n"
       "\nParts of the cost:\n"
       "TIME   PART                COST      USE\n"
       "22:12  memory              $0.0007   0.50 GB-hours\n"
       "22:12  disk                <$0.0001  150 GB-hours\n"
       "22:12  anthropic/claude-x  $0.5000   1200 in, 300 out, 50 cached\n"
       "22:12  -/m                 -         12.5 credits\n"
       "22:12  -/-                 -\n"
       "22:13  memory              $0.0000   12.3 GB-hours\n"
       "\nLLM calls:\n"
       "AGENT   PROVIDER   MODEL     CALLS  INPUT  CACHED  OUTPUT  COST\n"
       "claude  anthropic  claude-x  3      1200   50      300     $0.5000 plan\n"
       "-       -          -         None   None   None    None    <$0.0001\n"
       "-       -          -         None   None   None    None    -\n"},
      {"the parts need --parts; no LLM calls, no section",
       {},
       R"({"name":"web1","since":1699996400,"until":1700000000,"step":60,"llm":[],
           "rows":[{"at":1700000000,"memory_gb_hours":1,"memory_cost":0.001}]})",
       "web1: from 2023-11-14 21:13 to 22:13, one row each minute\n"
       "TIME   STATE  CPU  RAM  DISK  NET-IN  NET-OUT  COST     LLM-COST\n"
       "22:13  -      -    -    -     -       -        $0.0010  -\n"},
      {"--parts with no GB-hours and no models prints no parts",
       {"--parts"},
       R"({"name":"web1","since":1699996400,"until":1700000000,"step":60,"llm":"junk",
           "rows":[{"at":1700000000,"memory_gb_hours":0,"disk_gb_hours":-1,"models":[]}]})",
       "web1: from 2023-11-14 21:13 to 22:13, one row each minute\n"
       "TIME   STATE  CPU  RAM  DISK  NET-IN  NET-OUT  COST  LLM-COST\n"
       "22:13  -      -    -    -     -       -        -     -\n"},
      {"an answer that is not a map", {"--parts"}, "[1,2]",
       "None: from 1970-01-01 00:00 to 00:00, one row each day\n"
       "TIME  STATE  CPU  RAM  DISK  NET-IN  NET-OUT  COST  LLM-COST\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    zone(h, "UTC");
    Map args{{"name", "web1"}, {"utc_offset", 0}};
    // The span is fixed at seven days and is looked for only in the first extra word. A new case
    // with another span, or with --since after --parts, needs a change here or its expected call
    // will not match.
    if (!c.extra.empty() && c.extra[0] == "--since") args["since"] = now - 7 * 86400;
    h.backend->expect({"metrics", args, ""}, json(c.answer));
    std::vector<std::string> words{"vm", "metrics", "web1"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = h.run(words);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// The step is named in the largest unit that divides it evenly: 7200 is 2 hours, not 120 minutes,
// but 90 is no whole number of minutes and stays in seconds. A count of one drops the number, as
// in minute. Fractions are cut first, so 59.9 reads as 59, and 1e30 stops at the largest 64-bit
// integer.
TEST(VmMetrics, StepText) {
  struct Case {
    // Kept as text and pasted into the JSON unchanged, so that forms such as 3600.0 and 1e30 reach
    // the parser as written.
    std::string step;
    std::string text;
  } cases[] = {
      {"60", "minute"},   {"300", "5 minutes"}, {"3600", "hour"},        {"7200", "2 hours"},
      {"86400", "day"},   {"172800", "2 days"}, {"90", "90 seconds"},   {"59.9", "59 seconds"},
      {"3600.0", "hour"}, {"1e30", "9223372036854775807 seconds"},
  };
  for (const auto& c : cases) {
    Harness h;
    zone(h, "UTC");
    h.backend->expect({"metrics", {{"name", "web1"}, {"utc_offset", 0}}, ""},
                      json(R"({"name":"web1","since":1699996400,"until":1700000000,"step":)" + c.step + "}"));
    auto r = h.run({"vm", "metrics", "web1"});
    // Only the heading line matters here; the answer has no rows.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "web1: from 2023-11-14 21:13 to 22:13, one row each " + c.text)
        << c.step;
  }
}

// Berlin moves to summer time on 2024-03-31. The daily rows stay in the offset sent with the
// request (+02:00 at the time of the call), so each day shows once and none is left out.
TEST(VmMetrics, DailyRowsAcrossADaylightSavingChange_PosixOnly_ZoneRules) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' C runtime knows no zone names and only US summer-time rules in TZ";
#endif
  Harness h;
  zone(h, "Europe/Berlin");
  // Set before the run, because both the start of the span and the offset in the request follow
  // from this clock.
  h.clock.now = std::chrono::system_clock::from_time_t(1712059200);  // 2024-04-02 12:00 UTC
  // The offset is 120, summer time, although the span starts in winter time: one offset goes out
  // for the whole request, the one in force at the call.
  h.backend->expect({"metrics", {{"name", "web1"}, {"since", 1712059200 - 5 * 86400}, {"utc_offset", 120}}, ""},
                    json(R"({"name":"web1","since":1711576800,"until":1712008800,"step":86400,"rows":[
                      {"at":1711749600,"memory_gb_hours":0.5,"memory_cost":0.001},
                      {"at":1711836000,"memory_gb_hours":0.5,"memory_cost":0.001},
                      {"at":1711922400,"memory_gb_hours":0.5,"memory_cost":0.001},
                      {"at":1712008800,"memory_gb_hours":0.5,"memory_cost":0.001}]})"));
  auto r = h.run({"vm", "metrics", "web1", "--since", "5d", "--parts"});
  EXPECT_EQ(r.code, 0);
  // A daily row bears the date of the day that ends at its time: 1711749600 is midnight at the
  // start of 30 March in +02:00, and shows as 2024-03-29. With the zone's own rules, 1711836000
  // would be 30 March 23:00 and the next row 1 April 00:00, so a day would be skipped. The heading
  // does follow those rules: 1711576800 is 22:00 UTC and shows as 23:00, winter time.
  EXPECT_EQ(r.out,
            "web1: from 2024-03-27 23:00 to 00:00, one row each day\n"
            "TIME        STATE  CPU  RAM  DISK  NET-IN  NET-OUT  COST     LLM-COST\n"
            "2024-03-29  -      -    -    -     -       -        $0.0010  -\n"
            "2024-03-30  -      -    -    -     -       -        $0.0010  -\n"
            "2024-03-31  -      -    -    -     -       -        $0.0010  -\n"
            "2024-04-01  -      -    -    -     -       -        $0.0010  -\n"
            "\nParts of the cost:\n"
            "TIME        PART    COST     USE\n"
            "2024-03-29  memory  $0.0010  0.50 GB-hours\n"
            "2024-03-30  memory  $0.0010  0.50 GB-hours\n"
            "2024-03-31  memory  $0.0010  0.50 GB-hours\n"
            "2024-04-01  memory  $0.0010  0.50 GB-hours\n");
  EXPECT_EQ(r.err, "");
}

// An error from the service ends with 1, not the 2 of a usage error. Its message goes to stderr,
// its code not_found is not shown, and stdout stays empty for scripts that read it.
TEST(VmMetrics, ServiceError) {
  Harness h;
  zone(h, "UTC");
  h.backend->expect({"metrics", {{"name", "web1"}, {"utc_offset", 0}}, ""},
                    std::unexpected(common::Error{"not_found", "no VM web1"}));
  auto r = h.run({"vm", "metrics", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: no VM web1\n");
}

TEST(VmMetrics, HelpTexts) {
  Harness h;
  // Wide enough that the long help texts are not wrapped; a line break inside one would make the
  // searches below fail.
  h.env.set("COLUMNS", "1000");
  auto r = h.run({"vm", "metrics", "-h"});
  EXPECT_EQ(r.code, 0);
  // Searched one by one, so other lines may be added to the help without touching this test.
  for (const char* line :
       {"usage: gorva vm metrics [-h] [--since SINCE] [--parts] [--tenant TENANT] vm\n",
        "  vm               the VM's name, from gorva vm ls\n",
        "  --since SINCE    how far back, for example 30m, 6h, 1d or 7d (default 1h, at most 31d)\n",
        "  --parts          also the parts of the cost of each step: the memory and the disk with their GB-hours, and "
        "each provider and model with its tokens or credits\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "--- in ---\n" << r.out;
  r = h.run({"vm", "-h"});
  EXPECT_NE(r.out.find("    metrics   the VM's CPU, RAM, disk, network, state, cost and LLM cost: a row each minute "
                       "for the last hour, each longer step for a longer time\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace gorva::app
