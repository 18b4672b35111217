#pragma once

// How long an SSML <break> is, for every voice: eSpeak NG's own SSML is given each break as a
// time of ours, and Flite's voices pause for it. No document makes a conversion silent for
// hours: a break, or several in a row, is at most a minute, and all of a document's breaks
// together at most ten minutes. Safe to use from any thread (a BreakBudget from one at a time).

#include <chrono>
#include <optional>
#include <string_view>

namespace quellorn::engine {

inline constexpr std::chrono::milliseconds kLongestBreak{60'000};
inline constexpr std::chrono::milliseconds kLongestBreaksInAll{600'000};

// The number an SSML value begins with ("2.5s", "+20%"), and what follows it in `rest`; nothing
// for a value that begins with none.
std::optional<double> LeadingNumber(std::string_view text, std::string_view& rest);

// A time attribute, "2s" or "500ms"; nothing for one that says no time.
std::optional<std::chrono::milliseconds> BreakTime(std::string_view time);
// A strength attribute: none 0, x-weak 0.1 s up to x-strong 1.2 s, anything else "medium".
std::chrono::milliseconds BreakStrength(std::string_view strength);

// The breaks of one document, in order.
class BreakBudget {
 public:
  // What may be heard of a break of `pause` after those before it.
  std::chrono::milliseconds Take(std::chrono::milliseconds pause);
  // Speech came after the last break: the next one begins a new row.
  void Speech() { in_a_row_ = {}; }

 private:
  std::chrono::milliseconds in_a_row_{0};
  std::chrono::milliseconds in_all_{0};
};

}  // namespace quellorn::engine
