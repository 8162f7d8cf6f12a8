// The arrangement of one tab's panes: an immutable binary tree whose leaves name terminal
// sessions and whose splits share their space between two children. Every change gives a new
// tree; nodes are shared between trees. The workspace keeps each leaf unique.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/uuid.h"

namespace vesk {

enum class TerminalSplitAxis { columns, rows };

class TerminalPaneLayout {
 public:
  static TerminalPaneLayout terminal(UUID session);
  static TerminalPaneLayout split(TerminalSplitAxis axis, TerminalPaneLayout first,
                                  TerminalPaneLayout second, UUID id);

  bool isTerminal() const { return split_ == nullptr; }
  // A leaf's session.
  const UUID& session() const { return session_; }
  // A split's parts.
  TerminalSplitAxis axis() const;
  const TerminalPaneLayout& first() const;
  const TerminalPaneLayout& second() const;
  const UUID& id() const;

  // The leaves depth first, first child first: the order in which a workspace lists its panes.
  std::vector<UUID> sessionIDs() const;
  // Every leaf of `target` replaced by `replacement`; splits keep their axis and id.
  TerminalPaneLayout replacing(const UUID& target, const TerminalPaneLayout& replacement) const;
  // The tree without the leaves of `target`: a split left with one child gives way to it, one
  // left with none disappears; nothing when no leaf remains.
  std::optional<TerminalPaneLayout> removing(const UUID& target) const;
  // The leaves of `a` and `b` exchanged; the shape, axes and ids stay.
  TerminalPaneLayout swapping(const UUID& a, const UUID& b) const;

  friend bool operator==(const TerminalPaneLayout& x, const TerminalPaneLayout& y);

 private:
  struct Split;
  TerminalPaneLayout() = default;

  UUID session_{};
  std::shared_ptr<const Split> split_;
};

struct TerminalPaneLayout::Split {
  TerminalSplitAxis axis;
  TerminalPaneLayout first;
  TerminalPaneLayout second;
  UUID id;
};

inline TerminalSplitAxis TerminalPaneLayout::axis() const { return split_->axis; }
inline const TerminalPaneLayout& TerminalPaneLayout::first() const { return split_->first; }
inline const TerminalPaneLayout& TerminalPaneLayout::second() const { return split_->second; }
inline const UUID& TerminalPaneLayout::id() const { return split_->id; }

}  // namespace vesk
