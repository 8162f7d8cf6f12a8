/*
 * Tests the tree that arranges terminal panes: the order in which its sessions are listed, and
 * what removing, swapping and replacing leaves do to the splits around them. A test builds a small
 * tree from fresh ids, applies one operation and compares the result by value. The operations
 * return their result instead of editing the tree, so the source can be compared again afterwards.
 */
#include "TerminalCore/TerminalPaneLayout.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using L = TerminalPaneLayout;
using Axis = TerminalSplitAxis;

// Distinct ids for leaves and for splits. Passing the split ids in explicitly lets a test tell
// which split survived.
struct Ids {
  UUID a = UUID::make(), b = UUID::make(), c = UUID::make(), d = UUID::make();
  UUID s1 = UUID::make(), s2 = UUID::make();
};

TEST(TerminalPaneLayout, SessionIDsAreDepthFirstFirstChildFirst) {
  Ids i;
  const L tree = L::split(Axis::columns, L::terminal(i.a),
                          L::split(Axis::rows, L::terminal(i.b), L::terminal(i.c), i.s2), i.s1);
  EXPECT_EQ(tree.sessionIDs(), (std::vector<UUID>{i.a, i.b, i.c}));
  EXPECT_EQ(L::terminal(i.d).sessionIDs(), std::vector<UUID>{i.d});
}

TEST(TerminalPaneLayout, RemovingCollapsesSplitsAndKeepsOuterIds) {
  Ids i;
  // The only leaf: nothing left.
  EXPECT_FALSE(L::terminal(i.a).removing(i.a).has_value());
  // The second child of a split whose first child is a leaf: that leaf alone.
  const L pair = L::split(Axis::rows, L::terminal(i.a), L::terminal(i.b), i.s1);
  EXPECT_EQ(*pair.removing(i.b), L::terminal(i.a));
  // An id that no leaf holds gives the same tree back, not an empty result.
  EXPECT_EQ(*pair.removing(i.d), pair);
  // Deep in the first child: the outer split keeps its id and axis.
  const L deep =
      L::split(Axis::columns, L::split(Axis::rows, L::terminal(i.a), L::terminal(i.b), i.s2),
               L::terminal(i.c), i.s1);
  const L after = *deep.removing(i.b);
  // Fatal on failure, because the lines below read the parts of a split.
  ASSERT_FALSE(after.isTerminal());
  EXPECT_EQ(after.id(), i.s1);
  EXPECT_EQ(after.axis(), Axis::columns);
  EXPECT_EQ(after.first(), L::terminal(i.a));
  EXPECT_EQ(after.sessionIDs(), (std::vector<UUID>{i.a, i.c}));
  // Both children gone: the split goes too.
  const L same = L::split(Axis::rows, L::terminal(i.a), L::terminal(i.a), i.s1);
  EXPECT_FALSE(same.removing(i.a).has_value());
}

TEST(TerminalPaneLayout, SwappingExchangesOnlyTheLeaves) {
  Ids i;
  const L tree =
      L::split(Axis::columns, L::split(Axis::rows, L::terminal(i.a), L::terminal(i.b), i.s2),
               L::terminal(i.c), i.s1);
  // The two leaves sit at different depths, so the order a, b, c becomes c, b, a while both splits
  // stay put.
  const L swapped = tree.swapping(i.a, i.c);
  EXPECT_EQ(swapped.sessionIDs(), (std::vector<UUID>{i.c, i.b, i.a}));
  EXPECT_EQ(swapped.id(), i.s1);
  EXPECT_EQ(swapped.axis(), Axis::columns);
  EXPECT_EQ(swapped.first().id(), i.s2);
  EXPECT_EQ(swapped.first().axis(), Axis::rows);
  EXPECT_EQ(tree.sessionIDs(), (std::vector<UUID>{i.a, i.b, i.c}));  // the original stays
}

TEST(TerminalPaneLayout, ReplacingPutsASubtreeInEveryMatchingLeaf) {
  Ids i;
  const L tree = L::split(Axis::columns, L::terminal(i.a), L::terminal(i.b), i.s1);
  // The subtree holds b itself, so this also shows that the inserted part is not searched again.
  const L inner = L::split(Axis::rows, L::terminal(i.b), L::terminal(i.c), i.s2);
  const L replaced = tree.replacing(i.b, inner);
  EXPECT_EQ(replaced.sessionIDs(), (std::vector<UUID>{i.a, i.b, i.c}));
  EXPECT_EQ(replaced.id(), i.s1);
  EXPECT_EQ(replaced.second(), inner);
  EXPECT_EQ(tree.replacing(i.d, inner), tree);
}

}  // namespace
}  // namespace vesk
