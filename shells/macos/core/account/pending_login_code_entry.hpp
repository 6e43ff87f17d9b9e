#pragma once
// The six boxes of an e-mailed sign-in code, one digit a box: typing moves on, backspace moves
// back, a pasted whole code fills every box from the first. A value; the screen owns it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct PendingLoginCodeEntry {
  static constexpr int slotCount = 6;
  std::array<std::string, slotCount> digits{};
  bool operator==(const PendingLoginCodeEntry&) const = default;

  std::optional<int> firstEmptyIndex() const;
  // Writes the ASCII digits of `text` from box `index` (from box 0 when they make a whole code) and
  // returns the box to focus next; an empty text empties the box. None when `index` is no box.
  std::optional<int> apply(std::string_view text, int index);
  // Empties box `index` when it holds a digit, else the box before it; returns that box.
  std::optional<int> deleteBackward(int index);
  // Every box holds exactly one character and together they make a valid code.
  bool isComplete() const;
  std::string joined() const;
};

// The box the group's focus lands on: the first empty one, or the last when all are filled.
int pendingLoginCodeFocusIndex(const PendingLoginCodeEntry& entry);
// "auth-pending-login-code" for the first box, then "auth-pending-login-code-2" to "-6".
std::string pendingLoginCodeBoxIdentifier(int index);
std::string pendingLoginCodeBoxAccessibilityLabel(int index);

}  // namespace velmora::mac
