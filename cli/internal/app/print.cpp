// The rendering helpers shared by every command.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/calendar.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"

namespace gorva::app {

using common::Float;
using common::Int;
using common::Str;

// Columns are hidden by their header text, so the names in hidden must match the header exactly; a
// name that matches nothing has no effect. The cells are filtered by position with the same keep
// flags, which holds header and rows in step.
void runner::printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                        const std::set<std::string, std::less<>>& hidden) const {
  std::vector<bool> keep(header.size());
  std::vector<std::string> shownHeader;
  for (std::size_t i = 0; i < header.size(); ++i) {
    keep[i] = !hidden.contains(header[i]);
    if (keep[i]) shownHeader.push_back(header[i]);
  }
  std::vector<std::vector<std::string>> shownRows;
  shownRows.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> r;
    r.reserve(shownHeader.size());
    // Cells beyond the header are dropped here, and a row that is too short is filled with empty
    // cells by the resize below, so each row handed to Table has the header's width.
    for (std::size_t i = 0; i < header.size() && i < row.size(); ++i)
      if (keep[i]) r.push_back(row[i]);
    r.resize(shownHeader.size());
    shownRows.push_back(std::move(r));
  }
  std::string text = common::Table(shownRows, shownHeader);
  // Table's text ends without a line break, also when there is only a header.
  text += '\n';
  out(text);
}

// An option that is absent, has no value or does not parse as a 64-bit integer gives 0, so a
// caller cannot tell these from a typed 0. Of several values the first counts.
std::int64_t runner::intOf(const std::string& d) const {
  auto it = Parsed.Values.find(d);
  if (it == Parsed.Values.end() || it->second.empty()) return 0;
  return common::ParseInt64(it->second.front()).value_or(0);
}

namespace {

double nowSeconds(const Clock& now) {
  auto since = now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

// Seconds since t on the run's clock, truncated toward zero.
std::int64_t age(const Clock& now, const Value& t) { return common::SaturatingInt(std::trunc(nowSeconds(now) - Float(t))); }

}  // namespace

// Falsy values print as -, which includes the number 0, so the epoch itself counts as no time. A
// time in the future is not clamped: 30 seconds ahead falls in the first branch and gives -30s
// ago.
std::string runner::ago(const Value& t) const {
  if (!common::Truthy(t)) return "-";
  std::int64_t a = age(Now, t);
  if (a < 60) return fmt::sprintf("%ds ago", a);
  if (a < 3600) return fmt::sprintf("%dm ago", a / 60);
  // Days are tested before the hours are printed, so 86399 seconds is 23h and 86400 is 1d.
  if (a >= 86400) return fmt::sprintf("%dd ago", a / 86400);
  return fmt::sprintf("%dh ago", a / 3600);
}

// Unlike ago, this clamps future times to 0 seconds and has no - for a missing time: null reads as
// the epoch and gives thousands of days.
std::string runner::agoLong(const Value& t) const {
  std::int64_t a = std::max<std::int64_t>(age(Now, t), 0);
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  static constexpr Unit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  // An age of 0 matches no unit in the loop, so the second is the starting choice. The units run
  // from large to small and the first that fits wins.
  Unit unit = units[3];
  for (const Unit& u : units)
    if (u.seconds <= a) {
      unit = u;
      break;
    }
  std::int64_t count = a / unit.seconds;
  return fmt::sprintf("%d %s%s ago", count, unit.name, count == 1 ? "" : "s");
}

void runner::printWarnings(const Value& v) const {
  for (const Value& w : v.list()) out(fmt::sprintf("warning: %s\n", Str(w)));
}

std::time_t wholeSeconds(const Value& t) {
  double secs = Float(t);
  // A time that cannot be shown reads as a missing value: the epoch.
  constexpr double limit = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  // Must come before the cast: converting a double that is infinite, NaN or out of range to an
  // integer is undefined.
  if (!std::isfinite(secs) || secs < -limit || secs > limit) return 0;
  // Rounded down, also before the epoch (without libm's floor, which alone would link libm).
  auto whole = static_cast<std::time_t>(secs);
  // The cast cuts toward zero, so -1.5 becomes -1, which lies above it, and is lowered to -2.
  if (static_cast<double>(whole) > secs) --whole;
  return whole;
}

// Fills the pattern in one pass from left to right; text that is no field is copied as it stands.
// A time the calendar cannot convert is shown as the epoch, in local time.
std::string localTime(const Value& t, std::string_view pattern) {
  std::time_t whole = wholeSeconds(t);
  std::tm tm{};
  if (!common::LocalCalendar(whole, tm)) {
    whole = 0;
    common::LocalCalendar(whole, tm);
  }
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    // Tries one field at position i. On a match it writes the value with leading zeros and moves i
    // past the field, so the caller must not advance again.
    auto take = [&](std::string_view field, int value, int digits) {
      if (pattern.substr(i, field.size()) != field) return false;
      out += fmt::format("{:0{}d}", value, digits);
      i += field.size();
      return true;
    };
    // MM after "HH:" is the minutes, elsewhere the month.
    bool minutes = i >= 3 && pattern.substr(i - 3, 3) == "HH:";
    if (take("YYYY", tm.tm_year + 1900, 4) || take("MM", minutes ? tm.tm_min : tm.tm_mon + 1, 2) ||
        take("DD", tm.tm_mday, 2) || take("HH", tm.tm_hour, 2) || take("SS", tm.tm_sec, 2))
      continue;
    out += pattern[i++];
  }
  return out;
}

// Memory is given in G only when it is a whole number of 1024 MiB: 4096 is 4G, but 1536 stays
// 1536M instead of being rounded.
std::string size(const Value& m) {
  std::int64_t mem = Int(m["mem_mib"]);
  std::string memText = mem % 1024 == 0 ? fmt::sprintf("%dG", mem / 1024) : fmt::sprintf("%dM", mem);
  return Str(m["vcpus"]) + "cpu/" + memText;
}

// The steady clock does not jump when the system time is set.
double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string bytesText(const Value& v) {
  if (v.isNull()) return "-";
  double count = Float(v);
  // Written as a negation so that NaN also ends here. Beyond this line at least one division takes
  // place, which the index divisions - 1 relies on.
  if (!(count >= 1024)) return fmt::sprintf("%d B", common::SaturatingInt(std::trunc(count)));
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  int divisions = 0;
  // Stops at TB, so larger counts keep growing there: 1125899906842624 bytes is 1024 TB.
  while (count >= 1024 && divisions < 4) {
    count /= 1024;
    ++divisions;
  }
  // to_chars rounds the exact binary value, an exact half to the even digit.
  char buf[400];
  // The digits are chosen before rounding: 10239 bytes is 9.999 KB and prints as 10.0 KB, while
  // 10240 prints as 10 KB.
  auto res = std::to_chars(buf, buf + sizeof buf, count, std::chars_format::fixed, count < 10 ? 1 : 0);
  return std::string(buf, res.ptr) + " " + units[divisions - 1];
}

std::vector<std::string> strs(const Value& v) {
  std::vector<std::string> out;
  for (const Value& e : v.list()) out.push_back(Str(e));
  return out;
}

std::string hostsText(const Value& v, std::string_view sep) { return common::Join(strs(v), sep); }

// Line breaks at the end are dropped and empty lines get no prefix, so no line consists of the
// prefix alone. The result has no final line break.
std::string indent(std::string_view text, std::string_view prefix) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out.append(prefix);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Sorting comes first because std::unique removes only equal neighbours. The order of the input is
// lost.
std::vector<std::string> uniq(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace gorva::app
