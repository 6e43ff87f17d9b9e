#pragma once
// The draft behind an inline settings editor: the text being typed, bound to the scope it was
// started for and to the confirmed value it started from. When the confirmed value changes under
// an open editor, the draft is silently stale: neither shown nor committed. A plain value, used on
// the main thread.

#include <functional>
#include <optional>
#include <utility>

namespace velmora::mac {

template <class Scope, class Value>
class ScopedValueDraft {
 public:
  struct Edit {
    Scope scope;
    Value baseline;
    Value value;
    bool wasEdited = false;
    bool operator==(const Edit&) const = default;
  };

  const std::optional<Edit>& edit() const { return edit_; }

  bool isEditing(const Scope& scope, const Value& confirmed) const {
    return edit_ && edit_->scope == scope && edit_->baseline == confirmed;
  }
  Value value(const Scope& scope, const Value& confirmed) const {
    return isEditing(scope, confirmed) ? edit_->value : confirmed;
  }
  void begin(const Scope& scope, const Value& confirmed, const Value& initialValue) {
    edit_ = Edit{scope, confirmed, initialValue, false};
  }
  void update(Value value, const Scope& scope, const Value& confirmed) {
    if (!isEditing(scope, confirmed)) begin(scope, confirmed, confirmed);
    edit_->value = std::move(value);
    edit_->wasEdited = true;
  }
  // The edited value, normalized, when it really changes the confirmed value; the edit ends unless
  // it belongs to another scope.
  std::optional<Value> takeCommit(const Scope& scope, const Value& confirmed,
                                  const std::function<Value(const Value&)>& normalize) {
    if (!edit_ || !(edit_->scope == scope)) return std::nullopt;
    auto taken = std::move(*edit_);
    edit_.reset();
    if (!(taken.baseline == confirmed) || !taken.wasEdited) return std::nullopt;
    auto normalized = normalize(taken.value);
    if (normalized == confirmed) return std::nullopt;
    return normalized;
  }
  void cancel() { edit_.reset(); }
  bool operator==(const ScopedValueDraft&) const = default;

 private:
  std::optional<Edit> edit_;
};

}  // namespace velmora::mac
