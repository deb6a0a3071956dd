/*
 * Builds the "metrics" verb, asks the service for a VM's time series and prints it as tables.
 * While the words are parsed, checkSince turns the text of --since into seconds, and vmMetrics
 * subtracts them from the current time to get the start of the span. The answer's step and span
 * choose the layout of the time column. Small formatters then turn values into cells, mostly with
 * a dash for a missing value. The parts of the cost are printed on request, and the LLM calls when
 * there are some.
 */
#include "metrics.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/printf.h>

#include "common/calendar.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "tree.hpp"
#include "vmlist.hpp"

namespace gorva::app {

using common::Float;
using common::Str;

namespace {

constexpr std::int64_t day = 86400;
constexpr int sinceMaxDays = 31;
constexpr std::int64_t spanMin = 60;
// 31 days are 2,678,400 seconds. The day form and the duration form of --since share this upper
// end.
constexpr std::int64_t spanMax = sinceMaxDays * day;
constexpr std::int64_t nsPerSecond = 1'000'000'000;

// A Go-style duration (an optional sign, then pairs of a decimal number and a unit such as 1h30m)
// in nanoseconds. Nothing larger than the longest span is ever summed, so nothing overflows: a
// longer duration gives nullopt, as a malformed one does.
std::optional<std::int64_t> durationNanos(std::string_view s) {
  constexpr std::int64_t limit = spanMax * nsPerSecond;
  struct Unit {
    std::string_view name;
    std::int64_t ns;
  };
  static constexpr Unit units[] = {{"ns", 1},          {"us", 1'000},           {"ms", 1'000'000},
                                   {"s", nsPerSecond}, {"m", 60 * nsPerSecond}, {"h", 3600 * nsPerSecond}};
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign without a number is malformed.
  if (s.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::int64_t total = 0;
  while (!s.empty()) {
    std::int64_t whole = 0;
    std::size_t i = 0;
    // Set by digits on either side of the point, so "1.h" and ".5h" are valid and "." is not.
    bool digits = false;
    for (; i < s.size() && isDigit(s[i]); ++i, digits = true) {
      whole = whole * 10 + (s[i] - '0');
      // Checked after each digit: whole is at most 2.6784e15 before the next multiplication by 10,
      // far below the int64 maximum of about 9.2e18.
      if (whole > limit) return std::nullopt;
    }
    std::int64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i, digits = true)
        if (scale < 1e15) {  // digits past this precision change nothing
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
    }
    // Also rejects text that starts with a unit, such as "h".
    if (!digits) return std::nullopt;
    // The unit ends at the next digit or point, so "1h30m" is read as "1h" and then "30m". A bare
    // "30" has an empty unit, which matches no name.
    std::size_t end = i;
    while (end < s.size() && !isDigit(s[end]) && s[end] != '.') ++end;
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (s.substr(i, end - i) == u.name) unit = &u;
    // Dividing the limit avoids a product that could overflow. For hours the bound is 744, which
    // is 31 days: 745h stops here.
    if (unit == nullptr || whole > limit / unit->ns) return std::nullopt;
    // For 1.5h, whole gives 3.6e12 ns, and frac 5 with scale 10 adds 1.8e12, together 90 minutes.
    total += whole * unit->ns + static_cast<std::int64_t>(static_cast<double>(frac) * (unit->ns / scale));
    // Catches sums that pass the check of the single unit, such as 744.5h or 744h1m.
    if (total > limit) return std::nullopt;
    s.remove_prefix(end);
  }
  return negative ? -total : total;
}

// Returns the span in whole seconds as text, which vmMetrics reads with intOf: "90m" becomes
// "5400" and "1d" becomes "86400". Days are handled apart because durationNanos knows no unit d,
// so a mix such as "1d12h" is refused. Negative durations parse but fall below the minimum of one
// minute.
std::expected<std::vector<std::string>, std::string> checkSince(const std::string& raw) {
  std::string_view v = common::TrimSpace(raw);
  std::optional<std::int64_t> span;
  if (common::HasSuffix(v, "d")) {
    // The count is checked before it is multiplied.
    auto days = common::ParseInt64(v.substr(0, v.size() - 1));
    if (days && *days >= 1 && *days <= sinceMaxDays) span = *days * day;
  } else if (auto ns = durationNanos(v); ns && *ns >= spanMin * nsPerSecond && *ns <= spanMax * nsPerSecond) {
    // A fraction of a second is cut off: 1m0.5s gives 60.
    span = *ns / nsPerSecond;
  }
  if (!span)
    return std::unexpected(fmt::sprintf("%s is not a time back: give 1m to %dd, for example 30m, 6h, 1d or 7d",
                                        common::Repr(raw), sinceMaxDays));
  return std::vector<std::string>{std::to_string(*span)};
}

// Minutes east of UTC of the local time zone at t.
std::int64_t utcOffsetMinutes(std::chrono::system_clock::time_point t) {
  namespace ch = std::chrono;
  std::time_t whole = ch::floor<ch::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  // Without a local calendar the times count as UTC.
  if (!common::LocalCalendar(whole, tm)) return 0;
  // Reads the local wall clock as if it were UTC; the distance to the real time is the offset. At
  // 12:00 UTC a clock that shows 14:00 gives 120, and a zone west of UTC gives a negative number.
  // tm counts years from 1900 and months from 0.
  ch::sys_seconds wall = ch::sys_days{ch::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} +
                         ch::hours{tm.tm_hour} + ch::minutes{tm.tm_min} + ch::seconds{tm.tm_sec};
  return ch::duration_cast<ch::minutes>(wall - ch::sys_seconds{ch::seconds{whole}}).count();
}

std::string orDash(const Value& v) { return v.isNull() ? "-" : Str(v); }

// Takes the largest unit that divides the step without a rest: 300 gives "5 minutes", 5400 gives
// "90 minutes", 90 gives "90 seconds". A single unit has no number, to read well after "one row
// each".
std::string stepText(std::int64_t step) {
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  static constexpr Unit units[] = {{day, "day"}, {3600, "hour"}, {60, "minute"}};
  for (const Unit& u : units) {
    if (step % u.seconds != 0) continue;
    std::int64_t n = step / u.seconds;
    return n < 2 ? std::string(u.name) : fmt::sprintf("%d %ss", n, u.name);
  }
  return fmt::sprintf("%d seconds", step);
}

// Divides bytes by 1024 three times, so 3221225472 of 4294967296 reads "3.0 of 4.0 GB". One
// missing value is enough for the dash.
std::string ofText(const Value& used, const Value& total) {
  if (used.isNull() || total.isNull()) return "-";
  constexpr double gib = 1024.0 * 1024 * 1024;
  return fmt::sprintf("%.1f of %.1f GB", Float(used) / gib, Float(total) / gib);
}

// Four decimals would show a cost below 0.00005 as $0.0000, the same as no cost. So 0.00004 reads
// "<$0.0001", while 0 stays "$0.0000".
std::string dollars(double cost) { return cost > 0 && cost < 0.00005 ? "<$0.0001" : fmt::sprintf("$%.4f", cost); }

// The dash needs both parts missing; with one of them present a sum is shown.
std::string hostingText(const Value& memory, const Value& disk) {
  if (memory.isNull() && disk.isNull()) return "-";
  return dollars(Float(memory) + Float(disk));
}

// isText must come before text(), as billing is an empty Value for callers that pass none.
std::string costText(const Value& cost, const Value& billing = {}) {
  if (cost.isNull()) return "-";
  return dollars(Float(cost)) + (billing.isText() && billing.text() == "plan" ? " plan" : "");
}

// Fewer decimals as the number grows: 0.25, 12.3, 250.
std::string gbHoursText(double h) {
  if (h < 1) return fmt::sprintf("%.2f GB-hours", h);
  if (h < 100) return fmt::sprintf("%.1f GB-hours", h);
  return fmt::sprintf("%.0f GB-hours", h);
}

// Lists the counts above zero, for example "1200 in, 300 out", and credits in the same way. With
// none of them the text is empty.
std::string useText(const Value& m) {
  static constexpr std::pair<const char*, const char*> counts[] = {
      {"input_tokens", "in"}, {"output_tokens", "out"}, {"cache_read_tokens", "cached"}};
  std::vector<std::string> parts;
  for (const auto& [key, word] : counts)
    if (double n = Float(m[key]); n > 0) parts.push_back(fmt::sprintf("%.0f %s", n, word));
  if (double credits = Float(m["credits"]); credits > 0) {
    // A double in fixed notation needs fewer than 330 characters here, so to_chars cannot run out
    // of room. It writes the shortest digits that give the same number back, so 0.25 stays 0.25.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, credits, std::chars_format::fixed);
    parts.push_back(std::string(buf, res.ptr) + " credits");
  }
  return common::Join(parts, ", ");
}

// How the TIME column shows a row. Daily rows show the day that they cover (at minus one step),
// dated in the offset that the request named, so that a change of daylight-saving time in the
// span neither repeats nor skips a date; shorter steps show the local clock in their layout.
struct TimeColumn {
  std::string layout;  // empty for daily rows
  double shift = 0;
  std::int64_t offsetMinutes = 0;

  // For a daily row at 22:00 UTC on Tuesday with an offset of 120, the shift of 86400 leads to
  // 22:00 on Monday, and the offset to 00:00 on Tuesday. The row shows Tuesday, the day that ended
  // at that local midnight.
  std::string operator()(const Value& at) const {
    double t = Float(at) - shift;
    if (!layout.empty()) return localTime(Value(t), layout);
    // The date part of the time moved by the offset and written in UTC.
    return utcText(dateMinute, Value(t + static_cast<double>(offsetMinutes) * 60)).substr(0, 10);
  }
};

}  // namespace

argv::Command metricsVerb() {
  argv::Arg name = positional("name", "the VM's name, from gorva vm ls");
  // Changes the name shown in the help; the value is still read as "name".
  name.Metavar = "vm";
  argv::Arg since = option(
      "--since", fmt::sprintf("how far back, for example 30m, 6h, 1d or 7d (default 1h, at most %dd)", sinceMaxDays));
  // Set before since is copied into the verb, or the copy would lack the check.
  since.Check = checkSince;
  return verb("metrics",
              "the VM's CPU, RAM, disk, network, state, cost and LLM cost: a row each minute for the last hour, each "
              "longer step for a longer time",
              {name, since,
               flag("--parts", "also the parts of the cost of each step: the memory and the disk with their GB-hours, "
                               "and each provider and model with its tokens or credits")});
}

Outcome runner::vmMetrics() {
  // One reading of the clock serves the offset, the start of the span and the heading, so they
  // cannot disagree.
  auto now = Now();
  std::int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t offset = utcOffsetMinutes(now);
  Map args{{"name", Parsed.Str("name")}, {"utc_offset", offset}};
  // The start is sent only when asked for. With --since 6h it is the current time minus 21600.
  if (Parsed.WasGiven("since")) args["since"] = nowSeconds - intOf("since");
  auto answer = Call("metrics", args);
  if (!answer) return fail(answer.error());
  // res and rows refer into answer, which must live until the last table is printed.
  const Value& res = *answer;

  std::int64_t step = common::SaturatingInt(std::trunc(Float(res["step"])));
  // Chosen by step first, then by span. A span of exactly one day keeps the plain clock; a longer
  // one adds the date, as the same clock time would appear twice.
  TimeColumn time{"HH:MM", 0, offset};
  if (step >= day)
    time = {"", static_cast<double>(step), offset};
  else if (Float(res["until"]) - Float(res["since"]) > day)
    time.layout = "MM-DD HH:MM";
  // The heading ends at the earlier of this time and now, so it does not name a time that is still
  // to come.
  const Value& until = res["until"];
  out(fmt::sprintf("%s: from %s to %s, one row each %s\n", Str(res["name"]),
                   localTime(res["since"], "YYYY-MM-DD HH:MM"),
                   localTime(Float(until) < static_cast<double>(nowSeconds) ? until : Value(nowSeconds), "HH:MM"),
                   stepText(step)));

  const List& rows = res["rows"].list();
  std::vector<std::vector<std::string>> cells;
  for (const Value& r : rows) {
    const Value& cpu = r["cpu_pct"];
    cells.push_back({time(r["at"]), orDash(r["state"]), cpu.isNull() ? "-" : Str(cpu) + "%",
                     ofText(r["ram_used"], r["ram_total"]), ofText(r["disk_used"], r["disk_total"]),
                     bytesText(r["net_in"]), bytesText(r["net_out"]), hostingText(r["memory_cost"], r["disk_cost"]),
                     costText(r["llm_cost"])});
  }
  printTable({"TIME", "STATE", "CPU", "RAM", "DISK", "NET-IN", "NET-OUT", "COST", "LLM-COST"}, cells);

  if (Parsed.WasGiven("parts")) {
    std::vector<std::vector<std::string>> parts;
    for (const Value& r : rows) {
      std::string at = time(r["at"]);
      // The part's name builds the keys, such as memory_gb_hours and memory_cost. A part without
      // GB-hours gets no line.
      for (const char* part : {"memory", "disk"})
        if (double gbHours = Float(r[std::string(part) + "_gb_hours"]); gbHours > 0)
          parts.push_back({at, part, costText(r[std::string(part) + "_cost"]), gbHoursText(gbHours)});
      for (const Value& m : r["models"].list())
        parts.push_back({at, orDash(m["provider"]) + "/" + orDash(m["model"]), costText(m["cost"]), useText(m)});
    }
    // Without this check a span with no costs would print a heading over an empty table.
    if (!parts.empty()) {
      out("\nParts of the cost:\n");
      printTable({"TIME", "PART", "COST", "USE"}, parts);
    }
  }

  // Taken from the answer's own list, not from the rows, so these lines have no time column.
  std::vector<std::vector<std::string>> llm;
  for (const Value& c : res["llm"].list())
    llm.push_back({orDash(c["agent"]), orDash(c["provider"]), orDash(c["model"]), Str(c["calls"]),
                   Str(c["input_tokens"]), Str(c["cache_read_tokens"]), Str(c["output_tokens"]),
                   costText(c["cost"], c["billing"])});
  if (!llm.empty()) {
    out("\nLLM calls:\n");
    printTable({"AGENT", "PROVIDER", "MODEL", "CALLS", "INPUT", "CACHED", "OUTPUT", "COST"}, llm);
  }
  return {};
}

}  // namespace gorva::app
