// The failure messages of the sampling drivers, built in one place from the operation's name and
// the step that failed. A driver names its operation once (`OperationName`) and asks for the
// text of a step; the wording of each step is written here only.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace kestrune::sampling {

enum class Step : unsigned char {
  args_upload,       // + error text
  selection_launch,  // launch check after the emit (or the radix select of a batched pass)
  mass_launch,       // launch check after the mass stage
  finish_launch,     // launch check after the emit and finish
  tail_launch,       // launch check after the serial tail
  failed,            // + error text: the pass's synchronisation
  readback,          // token readback
  uncovered,         // no token although every candidate was taken
  mass_failed,       // + error text: the synchronisation before the row's mass is read
  totals_readback,   // reading the row's total (and statistics)
  covered_readback,  // reading the mass the candidates covered
  cum_readback,      // reading the batched rows' covered mass
  count
};

// A step whose text an operation words its own way (kept where callers already see it).
struct Wording {
  Step step;
  const char* text;
};

// How the messages name one operation: `launches` in launch checks ("minp selection launch"),
// `host` in host steps ("min-p kernel failed: ").
struct OperationName {
  const char* launches;
  const char* host;
  std::span<const Wording> own_wording{};
};

// The text of every step of one operation, built once.
class StepMessages {
 public:
  explicit StepMessages(const OperationName& name) {
    for (std::size_t s = 0; s < text_.size(); ++s) text_[s] = regular(name, static_cast<Step>(s));
    for (const Wording& w : name.own_wording) text_[static_cast<std::size_t>(w.step)] = w.text;
  }

  const char* operator[](Step step) const { return text_[static_cast<std::size_t>(step)].c_str(); }

 private:
  static std::string regular(const OperationName& name, Step step) {
    const std::string launches = name.launches, host = name.host;
    switch (step) {
      case Step::args_upload: return host + " args upload failed: ";
      case Step::selection_launch: return launches + " selection launch";
      case Step::mass_launch: return launches + " mass launch";
      case Step::finish_launch: return launches + " emit+finish launch";
      case Step::tail_launch: return launches + " tail launch";
      case Step::failed: return host + " kernel failed: ";
      case Step::readback: return host + " readback failed";
      case Step::uncovered: return host + " nucleus not covered";
      case Step::mass_failed: return host + " mass failed: ";
      case Step::totals_readback: return host + " total readback failed";
      case Step::covered_readback: return host + " mass readback failed";
      case Step::cum_readback: return host + " cum readback failed";
      case Step::count: break;
    }
    return host;
  }

  std::array<std::string, static_cast<std::size_t>(Step::count)> text_;
};

}  // namespace kestrune::sampling
