/*
 * Builds and transforms pane trees by recursion: a leaf answers for itself, and a split combines
 * the answers of its two children into a new node. No operation alters an existing node, so trees
 * held elsewhere stay valid.
 */
#include "TerminalCore/TerminalPaneLayout.h"

#include <utility>

namespace vesk {

TerminalPaneLayout TerminalPaneLayout::terminal(UUID session) {
  TerminalPaneLayout leaf;
  leaf.session_ = session;
  return leaf;
}

TerminalPaneLayout TerminalPaneLayout::split(TerminalSplitAxis axis, TerminalPaneLayout first,
                                             TerminalPaneLayout second, UUID id) {
  TerminalPaneLayout node;
  node.split_ = std::make_shared<const Split>(Split{axis, std::move(first), std::move(second), id});
  return node;
}

std::vector<UUID> TerminalPaneLayout::sessionIDs() const {
  if (isTerminal()) return {session_};
  std::vector<UUID> ids = first().sessionIDs();
  const std::vector<UUID> rest = second().sessionIDs();
  ids.insert(ids.end(), rest.begin(), rest.end());
  return ids;
}

TerminalPaneLayout TerminalPaneLayout::replacing(const UUID& target,
                                                 const TerminalPaneLayout& replacement) const {
  // The replacement is not searched in turn, so it may itself contain `target`, as when a leaf
  // becomes a split of itself and a new pane.
  if (isTerminal()) return session_ == target ? replacement : *this;
  return split(axis(), first().replacing(target, replacement),
               second().replacing(target, replacement), id());
}

std::optional<TerminalPaneLayout> TerminalPaneLayout::removing(const UUID& target) const {
  if (isTerminal()) {
    if (session_ == target) return std::nullopt;
    return *this;
  }
  std::optional<TerminalPaneLayout> a = first().removing(target);
  std::optional<TerminalPaneLayout> b = second().removing(target);
  // Removing B from split(A, split(B, C)) gives split(A, C) with the outer id; the inner split's
  // id disappears.
  if (a && b) return split(axis(), std::move(*a), std::move(*b), id());
  if (a) return a;
  return b;
}

TerminalPaneLayout TerminalPaneLayout::swapping(const UUID& a, const UUID& b) const {
  if (isTerminal()) {
    // Both exchanges happen in one pass; two replacements in a row would merge the sessions. If
    // only one is present, it is renamed to the other.
    if (session_ == a) return terminal(b);
    if (session_ == b) return terminal(a);
    return *this;
  }
  return split(axis(), first().swapping(a, b), second().swapping(a, b), id());
}

bool operator==(const TerminalPaneLayout& x, const TerminalPaneLayout& y) {
  if (x.isTerminal() != y.isTerminal()) return false;
  if (x.isTerminal()) return x.session_ == y.session_;
  // A shared node is equal without walking its subtree.
  if (x.split_ == y.split_) return true;
  return x.axis() == y.axis() && x.id() == y.id() && x.first() == y.first() &&
         x.second() == y.second();
}

}  // namespace vesk
