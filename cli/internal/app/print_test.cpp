/*
 * Checks the rendering helpers on their own, without a command or a backend. Those that need a run
 * get a bare runner with just the member they use filled in, a fixed clock or a Stdout that
 * collects text. The others are called directly, mostly with values on both sides of a limit and
 * with values of the wrong type, which must give a readable result instead of an error. The local
 * time test changes the zone of the whole process and therefore resets it at its end.
 */
#include <gtest/gtest.h>

#include "common/render.hpp"
#include "common/value.hpp"
#include "runner.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using common::Number;

// Stands the clock still at the given epoch seconds, so ages come out the same on each run. The
// other members stay empty, and calling one of those functions would throw.
runner at(double now) {
  runner r;
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now)));
  r.Now = [t] { return t; };
  return r;
}

// Pairs around each limit show that ages are cut, not rounded: 59.9 seconds is 59s and 3599 is
// 59m. A time of 1e30 lies so far ahead that the age stops at the smallest 64-bit integer.
TEST(Ago, Table) {
  const double now = 1'700'000'000;
  struct Case {
    Value t;
    std::string want;
  } cases[] = {
      {Value(), "-"},
      {Value(false), "-"},
      {Value(Number{"0"}), "-"},
      {Value(""), "-"},
      {Value(now - 59.9), "59s ago"},
      {Value(now - 60), "1m ago"},
      {Value(now - 3599), "59m ago"},
      {Value(now - 3600), "1h ago"},
      {Value(now - 86399), "23h ago"},
      {Value(now - 86400), "1d ago"},
      {Value(Number{"1699999990.5"}), "9s ago"},
      {Value(now + 30), "-30s ago"},
      {Value(Number{"1e30"}), "-9223372036854775808s ago"},
  };
  runner r = at(now);
  for (const auto& c : cases) EXPECT_EQ(r.ago(c.t), c.want) << common::Str(c.t);
}

// A null time counts from the epoch: 1700000000 / 86400 is 19675 whole days. The rest after the
// chosen unit is dropped, so three days and five seconds is 3 days.
TEST(AgoLong, Table) {
  const double now = 1'700'000'000;
  struct Case {
    Value t;
    std::string want;
  } cases[] = {
      {Value(now - 1), "1 second ago"},
      {Value(now), "0 seconds ago"},
      {Value(now + 100), "0 seconds ago"},
      {Value(now - 7200), "2 hours ago"},
      {Value(now - 60), "1 minute ago"},
      {Value(now - 3 * 86400 - 5), "3 days ago"},
      {Value(), "19675 days ago"},
  };
  runner r = at(now);
  for (const auto& c : cases) EXPECT_EQ(r.agoLong(c.t), c.want) << common::Str(c.t);
}

// 10239 and 10240 lie on the two sides of the change from one decimal to none. Text that is no
// number counts as 0 bytes, but null is a missing value and prints as -.
TEST(BytesText, Table) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "-"},
      {Value(Number{"0"}), "0 B"},
      {Value(Number{"1023"}), "1023 B"},
      {Value(Number{"1024"}), "1.0 KB"},
      {Value(Number{"1536"}), "1.5 KB"},
      {Value(Number{"10239"}), "10.0 KB"},
      {Value(Number{"10240"}), "10 KB"},
      {Value(Number{"1048576"}), "1.0 MB"},
      {Value(Number{"1125899906842624"}), "1024 TB"},
      {Value(Number{"2.5"}), "2 B"},
      // 1.25 KB and 1.35 KB: exact halves of the printed digit go to the even one.
      {Value(Number{"1280"}), "1.2 KB"},
      {Value("text"), "0 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesText(c.v), c.want) << common::Str(c.v);
}

// An empty map shows what missing fields give: None for the processors, and 0G because 0 divides
// evenly by 1024.
TEST(Size, Table) {
  EXPECT_EQ(app::size(common::Map{{"vcpus", Number{"2"}}, {"mem_mib", Number{"4096"}}}), "2cpu/4G");
  EXPECT_EQ(app::size(common::Map{{"vcpus", Number{"1"}}, {"mem_mib", Number{"512"}}}), "1cpu/512M");
  EXPECT_EQ(app::size(common::Map{{"vcpus", Number{"1"}}, {"mem_mib", Number{"1536"}}}), "1cpu/1536M");
  EXPECT_EQ(app::size(common::Map{}), "Nonecpu/0G");
}

// The same letters MM must give the month at the start and the minutes after HH:, also within one
// pattern. The fraction .75 must not push the seconds up to 21.
TEST(LocalTime, Patterns) {
  testkit::ScopedEnv env;
  env.set("TZ", "UTC");
  tzset();
  Value t(Number{"1700000000.75"});  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(localTime(t, "YYYY-MM-DD HH:MM"), "2023-11-14 22:13");
  EXPECT_EQ(localTime(t, "MM-DD HH:MM:SS"), "11-14 22:13:20");
  EXPECT_EQ(localTime(t, "HH:MM"), "22:13");
  EXPECT_EQ(localTime(t, "YYYY-MM-DD"), "2023-11-14");
  EXPECT_EQ(localTime(t, "YYYY-MM"), "2023-11");
  EXPECT_EQ(localTime(Value(), "YYYY-MM-DD HH:MM"), "1970-01-01 00:00");
  EXPECT_EQ(localTime(Value(Number{"1e30"}), "YYYY-MM-DD"), "1970-01-01");
  env.set("TZ", "IST-5:30");  // the POSIX form, which Windows' C runtime reads too
  tzset();
  // 22:13 UTC plus 5:30 is 03:43 on the next day.
  EXPECT_EQ(localTime(t, "HH:MM"), "03:43");
  env.unset("TZ");
  // Reads the zone again after TZ is gone; otherwise the offset of +5:30 would stay in the C
  // library for the tests that follow in this process.
  tzset();
}

// A value that is not a list gives no strings at all, while a null inside a list is kept as None.
// The blank line in the middle of the indented text survives, those at its end do not.
TEST(TextHelpers, Table) {
  EXPECT_EQ(indent("a\n\nb\n\n", "  "), "  a\n\n  b");
  EXPECT_EQ(indent("", "> "), "");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_EQ(uniq({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(strs(Value("x")), std::vector<std::string>{});
  EXPECT_EQ(hostsText(Value(List{"a", Number{"1"}, Value()}), ", "), "a, 1, None");
}

TEST(PrintTable, HidesColumnsAndPrintsHeaderAlone) {
  std::string out;
  runner r;
  r.Stdout = [&](std::string_view t) { out += t; };
  // The é takes two bytes but one column, so the row lines up only if widths are counted in
  // characters.
  r.printTable({"NAME", "STATE", "SIZE"}, {{"web1", "running", "1cpu/1G"}, {"é", "", "2cpu/4G"}}, {"STATE"});
  EXPECT_EQ(out, "NAME  SIZE\nweb1  1cpu/1G\né     2cpu/4G\n");
  out.clear();
  r.printTable({"NAME", "STATE"}, {});
  EXPECT_EQ(out, "NAME  STATE\n");
}

// A value of another type prints nothing, so a malformed answer does not break a command that
// passes its warnings on.
TEST(PrintWarnings, ListOnly) {
  std::string out;
  runner r;
  r.Stdout = [&](std::string_view t) { out += t; };
  r.printWarnings(Value(List{"disk almost full", Number{"3"}}));
  r.printWarnings(Value("not a list"));
  EXPECT_EQ(out, "warning: disk almost full\nwarning: 3\n");
}

}  // namespace
}  // namespace gorva::app
