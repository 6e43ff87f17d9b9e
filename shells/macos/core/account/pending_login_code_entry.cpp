/*
 * Keeps a six-digit code as separate one-character strings and tells the caller which box to focus
 * after each edit. Typing and pasting go through apply and backspace through deleteBackward; both
 * change the digits and return an index, while the remaining functions only read them or build box
 * names.
 */
#include "account/pending_login_code_entry.hpp"

#include <algorithm>

namespace velmora::mac {

namespace code_entry_impl {
// Checked before an index is cast to size_t, since a negative one would turn into a huge array
// position.
bool isSlot(int index) { return index >= 0 && index < PendingLoginCodeEntry::slotCount; }
}  // namespace code_entry_impl
using namespace code_entry_impl;

std::optional<int> PendingLoginCodeEntry::firstEmptyIndex() const {
  for (int i = 0; i < slotCount; ++i)
    if (digits[static_cast<std::size_t>(i)].empty()) return i;
  return std::nullopt;
}

std::optional<int> PendingLoginCodeEntry::apply(std::string_view text, int index) {
  if (!isSlot(index)) return std::nullopt;
  if (text.empty()) {
    digits[static_cast<std::size_t>(index)].clear();
    return std::max(index - 1, 0);
  }
  // Byte-wise: a non-ASCII digit's UTF-8 bytes are never ASCII digits, so it drops out whole.
  std::string kept;
  for (const char c : text)
    if (c >= '0' && c <= '9') kept.push_back(c);
  // Text without a single digit changes nothing and leaves the focus where it is.
  if (kept.empty()) return index;
  // Pasting "123-456" into box 3 keeps six digits and so starts at box 0. Typing "12" into box 5
  // leaves room for one, so only the 1 is stored.
  const int first = kept.size() >= static_cast<std::size_t>(slotCount) ? 0 : index;
  const int count = std::min(static_cast<int>(kept.size()), slotCount - first);
  for (int i = 0; i < count; ++i)
    digits[static_cast<std::size_t>(first + i)] = std::string(1, kept[static_cast<std::size_t>(i)]);
  // Clamped so that filling the last box keeps the focus on 5.
  return std::min(first + count, slotCount - 1);
}

std::optional<int> PendingLoginCodeEntry::deleteBackward(int index) {
  if (!isSlot(index)) return std::nullopt;
  // In an empty box 0 the target stays 0.
  const int target = !digits[static_cast<std::size_t>(index)].empty() ? index : std::max(index - 1, 0);
  digits[static_cast<std::size_t>(target)].clear();
  return target;
}

bool PendingLoginCodeEntry::isComplete() const {
  for (const auto& d : digits)
    if (d.size() != 1 || d[0] < '0' || d[0] > '9') return false;
  return true;
}

std::string PendingLoginCodeEntry::joined() const {
  std::string code;
  for (const auto& d : digits) code += d;
  return code;
}

int pendingLoginCodeFocusIndex(const PendingLoginCodeEntry& entry) {
  return entry.firstEmptyIndex().value_or(PendingLoginCodeEntry::slotCount - 1);
}

std::string pendingLoginCodeBoxIdentifier(int index) {
  if (index == 0) return "auth-pending-login-code";
  return "auth-pending-login-code-" + std::to_string(index + 1);
}

std::string pendingLoginCodeBoxAccessibilityLabel(int index) {
  return "Email confirmation code digit " + std::to_string(index + 1) + " of 6";
}

}  // namespace velmora::mac
