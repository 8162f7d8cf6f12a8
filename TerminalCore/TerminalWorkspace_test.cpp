/*
 * Drives workspaces through splits, swaps, closes and restores and compares the tree, active pane
 * and numbers as short text. Tab wraps one workspace, names its panes and counts layout callbacks;
 * apply turns a line of text into a call, and checkInvariants then compares the maps with the
 * tree. Tables cover fixed sequences, a seeded run covers mixed ones, and separate tests cover
 * refusals, failures and lifetime. Panes made by a split run real shells whose closes finish
 * later, so the tests wait with waitFor before looking at the result.
 */
#include "TerminalCore/TerminalWorkspace.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "TerminalCore/TerminalSession_test_util.h"

namespace vesk {
namespace {

using test::FakeEngine;
using test::settle;
using test::waitFor;
using namespace std::chrono_literals;

// A session that has an engine but no shell. Its close completes inside close(), which lets tests
// check the result of closeAll without waiting.
std::shared_ptr<TerminalSession> unstarted() {
  return TerminalSession::create(TerminalSize(80, 24), std::make_shared<FakeEngine>());
}

// A workspace and the names of its panes: "p<number>" for each session, so that layouts and
// expectations read as text.
struct Tab {
  std::shared_ptr<TerminalWorkspace> workspace;
  std::map<UUID, std::string> names;
  int layoutChanges = 0;

  explicit Tab(std::shared_ptr<TerminalSession> first = unstarted()) {
    workspace = TerminalWorkspace::create(first);
    names[first->id()] = "p1";
    // The handler keeps a plain pointer to this Tab, so a Tab must stay where it was built. It is
    // set after create, so the count starts at 0 with the first pane already in place.
    workspace->setOnLayoutChange([this] { ++layoutChanges; });
  }
  ~Tab() {
    // Ends the shells a test left running. The completion writes to the local `done`, which is why
    // the destructor waits for it; after a test that closed everything itself, closeAll calls back
    // at once.
    bool done = false;
    workspace->closeAll([&] { done = true; });
    waitFor([&] { return done; });
  }

  UUID pane(const std::string& name) const {
    // Names are not removed when a pane closes, so the name of a closed pane still gives its old
    // id.
    for (const auto& [id, n] : names)
      if (n == name) return id;
    // Records a failure without stopping the test, since a function that returns a value cannot
    // use a fatal assertion. The caller carries on with a default id.
    ADD_FAILURE() << "no pane " << name;
    return UUID{};
  }
  // Writes the tree from the outside in, first child before second: a column split of p1 and a row
  // split of p2 and p3 reads "C(p1 R(p2 p3))". A leaf without a name becomes "?", so it shows up
  // in the comparison.
  std::string describe(const TerminalPaneLayout& node) const {
    if (node.isTerminal()) {
      auto it = names.find(node.session());
      return it == names.end() ? "?" : it->second;
    }
    return std::string(node.axis() == TerminalSplitAxis::columns ? "C(" : "R(") +
           describe(node.first()) + " " + describe(node.second()) + ")";
  }
  std::string layout() const {
    return workspace->layout() ? describe(*workspace->layout()) : "none";
  }
  // Works even after the last pane has closed, because both the workspace's active id and the name
  // kept here outlive the pane.
  std::string active() const { return names.at(workspace->activeID()); }
  // The panes in layout order with their numbers.
  std::string numbers() const {
    std::string out;
    for (const auto& s : workspace->orderedSessions())
      out += names.at(s->id()) + "=" + std::to_string(*workspace->paneNumber(s->id())) + " ";
    return out + "next=" + std::to_string(workspace->nextAvailablePaneNumber());
  }
};

// One operation of a table: "split C p1" (columns, target p1, activated), "splitq R p2" (not
// activated), "close p2", "swap p1 p3", "focus p2". A split names its new pane after its
// number.
void apply(Tab& tab, const std::string& op) {
  std::istringstream in(op);
  // Words missing from the operation stay empty, so "close p2" leaves b unused.
  std::string verb, a, b;
  in >> verb >> a >> b;
  if (verb == "split" || verb == "splitq") {
    auto s = tab.workspace->split(a == "C" ? TerminalSplitAxis::columns : TerminalSplitAxis::rows,
                                  test::shell({"-c", "exit 0"}), tab.pane(b), verb == "split");
    // The name comes from the number the workspace gave, not from a count of panes. After p2 of
    // three panes closes, the next split is therefore p4.
    tab.names[s->id()] = "p" + std::to_string(*tab.workspace->paneNumber(s->id()));
    settle(1ms);
  } else if (verb == "close") {
    tab.workspace->closePane(tab.pane(a));
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on to its
    // next check.
    ASSERT_TRUE(waitFor([&] { return tab.workspace->closingPanes().empty(); }));
  } else if (verb == "swap") {
    EXPECT_TRUE(tab.workspace->swapPanes(tab.pane(a), tab.pane(b)));
  } else if (verb == "focus") {
    tab.workspace->focus(tab.pane(a));
  } else {
    FAIL() << "unknown operation " << op;
  }
}

// The workspace's invariants: the leaves are exactly the sessions and the numbered panes, each
// once, with distinct numbers below the next one; every session belongs to the tab; the active
// pane is a pane (while there is one).
void checkInvariants(const Tab& tab) {
  const auto& w = *tab.workspace;
  const auto leaves = w.layout() ? w.layout()->sessionIDs() : std::vector<UUID>{};
  const std::set<UUID> leafSet(leaves.begin(), leaves.end());
  // No leaf occurs twice. Together with the equal counts on the next line and the lookup of each
  // leaf below, this rules out a session that has no place in the tree.
  EXPECT_EQ(leafSet.size(), leaves.size());
  EXPECT_EQ(leaves.size(), w.sessions().size());
  std::set<int64_t> numbers;
  for (const UUID& id : leaves) {
    // Fatal, unlike the checks after them, because the following lines dereference the number and
    // call at() with this id.
    ASSERT_TRUE(w.sessions().contains(id));
    ASSERT_TRUE(w.paneNumber(id).has_value());
    EXPECT_GE(*w.paneNumber(id), 1);
    EXPECT_LT(*w.paneNumber(id), w.nextAvailablePaneNumber());
    numbers.insert(*w.paneNumber(id));
    EXPECT_EQ(w.sessions().at(id)->contextTabID(), w.id());
  }
  EXPECT_EQ(numbers.size(), leaves.size());
  // With no panes left the active id still names the last one closed, so it is checked only while
  // there are leaves.
  if (!leaves.empty()) {
    EXPECT_TRUE(leafSet.contains(w.activeID()));
  }
}

// One table row: the operations run in order on a tab that starts with the single pane p1, and the
// three strings are the expected results of Tab's layout(), active() and numbers().
struct LayoutCase {
  const char* name;
  std::vector<std::string> ops;
  std::string layout;
  std::string active;
  std::string numbers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TerminalWorkspaceOps : public testing::TestWithParam<LayoutCase> {};

TEST_P(TerminalWorkspaceOps, LayoutActivePaneAndNumbers) {
  const LayoutCase& c = GetParam();
  Tab tab;
  for (const auto& op : c.ops) {
    // Adds the operation to any failure reported inside apply or checkInvariants, which would
    // otherwise point only at the helper's own line.
    SCOPED_TRACE(op);
    apply(tab, op);
    checkInvariants(tab);
  }
  EXPECT_EQ(tab.layout(), c.layout);
  EXPECT_EQ(tab.active(), c.active);
  EXPECT_EQ(tab.numbers(), c.numbers);
}

// Numbers are listed in layout order, not by size. In split_nested the tree grows from C(p1 p2) to
// C(p1 R(p2 p3)) to C(C(p1 p4) R(p2 p3)), so p4=4 comes before p2=2 and the next number is 5. In
// close_every_pane p2 is already active when p1 closes, and stays the active id when it closes
// last.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalWorkspaceOps,
    testing::Values(
        LayoutCase{"new", {}, "p1", "p1", "p1=1 next=2"},
        LayoutCase{"split_columns", {"split C p1"}, "C(p1 p2)", "p2", "p1=1 p2=2 next=3"},
        LayoutCase{"split_rows_quiet", {"splitq R p1"}, "R(p1 p2)", "p1", "p1=1 p2=2 next=3"},
        LayoutCase{"split_nested",
                   {"split C p1", "split R p2", "split C p1"},
                   "C(C(p1 p4) R(p2 p3))",
                   "p4",
                   "p1=1 p4=4 p2=2 p3=3 next=5"},
        LayoutCase{"numbers_never_reused",
                   {"split C p1", "split R p2", "close p2", "split C p3"},
                   "C(p1 C(p3 p4))",
                   "p4",
                   "p1=1 p3=3 p4=4 next=5"},
        LayoutCase{"close_active_activates_first",
                   {"split C p1", "split R p2", "focus p3", "close p3"},
                   "C(p1 p2)",
                   "p1",
                   "p1=1 p2=2 next=4"},
        LayoutCase{"close_other_keeps_active",
                   {"split C p1", "split R p2", "close p1"},
                   "R(p2 p3)",
                   "p3",
                   "p2=2 p3=3 next=4"},
        LayoutCase{
            "close_first_child_collapses", {"split C p1", "close p1"}, "p2", "p2", "p2=2 next=3"},
        LayoutCase{
            "close_every_pane", {"split C p1", "close p1", "close p2"}, "none", "p2", "next=3"},
        LayoutCase{"swap_across_subtrees",
                   {"split C p1", "split R p2", "swap p1 p3"},
                   "C(p3 R(p2 p1))",
                   "p3",
                   "p3=3 p2=2 p1=1 next=4"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// A layout's shape: axes and split ids, leaves left out.
std::string shape(const TerminalPaneLayout& node) {
  // Leaves all look alike while split ids are written out, so two equal shapes mean the very same
  // split nodes and not just a similar tree.
  if (node.isTerminal()) return "x";
  return (node.axis() == TerminalSplitAxis::columns ? "C" : "R") + node.id().string() + "(" +
         shape(node.first()) + " " + shape(node.second()) + ")";
}

// Random splits, closes, swaps and focus changes against the rules: after every operation the
// leaves are the sessions and the numbered panes, each once; a new pane's number is above every
// number given before; the active pane is a pane; swaps keep the shape.
TEST(TerminalWorkspace, RandomOperationsKeepTheInvariants) {
  // The fixed seed repeats the same draws on each run. Panes are picked by their place in the
  // layout, so their random ids do not change which one is chosen.
  std::mt19937 random(26);
  Tab tab;
  int64_t largestGiven = 1;
  for (int step = 0; step < 80; step++) {
    SCOPED_TRACE(step);
    const auto ids =
        tab.workspace->layout() ? tab.workspace->layout()->sessionIDs() : std::vector<UUID>{};
    // The remainders below need at least one pane. The close case spares the last pane, so the run
    // is not expected to end here.
    if (ids.empty()) break;
    const UUID a = ids[random() % ids.size()];
    const UUID b = ids[random() % ids.size()];
    switch (random() % 4) {
      case 0: {
        auto s = tab.workspace->split(
            random() % 2 ? TerminalSplitAxis::rows : TerminalSplitAxis::columns,
            test::shell({"-c", "exit 0"}), a, random() % 2);
        const int64_t number = *tab.workspace->paneNumber(s->id());
        tab.names[s->id()] = "p" + std::to_string(number);
        // Compared with the largest number ever given, not the largest still open, so reusing the
        // number of a closed pane would fail.
        EXPECT_GT(number, largestGiven);
        largestGiven = number;
        break;
      }
      case 1:
        if (ids.size() > 1) {
          tab.workspace->closePane(a);
          ASSERT_TRUE(waitFor([&] { return tab.workspace->closingPanes().empty(); }));
          EXPECT_FALSE(tab.workspace->sessions().contains(a));
        }
        break;
      case 2: {
        const std::string before = shape(*tab.workspace->layout());
        // Both picks can land on the same pane, and that swap must be refused. Two different panes
        // must swap, since every close has finished by the end of its step.
        EXPECT_EQ(tab.workspace->swapPanes(a, b), a != b);
        EXPECT_EQ(shape(*tab.workspace->layout()), before);
        break;
      }
      case 3:
        tab.workspace->focus(a);
        EXPECT_EQ(tab.workspace->activeID(), a);
        break;
    }
    checkInvariants(tab);
    // Numbers are handed out without gaps: closes, swaps and focus changes leave the next number
    // alone, and a split moves it by exactly one.
    EXPECT_EQ(tab.workspace->nextAvailablePaneNumber(), largestGiven + 1);
  }
}

TEST(TerminalWorkspace, SplitKeepsSplitIdsAndCallsOnLayoutChange) {
  Tab tab;
  apply(tab, "split C p1");
  const UUID outer = tab.workspace->layout()->id();
  // The second split goes inside the first, giving C(R(p1 p3) p2), so the outer node keeps its id.
  apply(tab, "split R p1");
  EXPECT_EQ(tab.workspace->layout()->id(), outer);
  EXPECT_NE(tab.workspace->layout()->first().id(), outer);
  apply(tab, "swap p1 p2");
  // The swap gave C(R(p2 p3) p1). Removing p3 collapses the inner split into p2 and leaves C(p2
  // p1) under the same outer id.
  apply(tab, "close p3");
  EXPECT_EQ(tab.workspace->layout()->id(), outer);
  // Two splits, one swap and one close each call the handler once. The focus change that follows
  // does not touch the layout and must not add a call.
  EXPECT_EQ(tab.layoutChanges, 4);
  tab.workspace->focus(tab.pane("p2"));
  EXPECT_EQ(tab.layoutChanges, 4);
}

TEST(TerminalWorkspace, RefusalsWhileAPaneCloses) {
  Tab tab;
  apply(tab, "split C p1");
  apply(tab, "splitq R p1");
  // p2 runs a shell that ignores nothing; its close takes a moment on the PTY's queue.
  auto slow = tab.workspace->split(TerminalSplitAxis::rows, test::shell({"-c", "sleep 30"}),
                                   tab.pane("p1"), false);
  tab.names[slow->id()] = "p4";
  const int changes = tab.layoutChanges;
  tab.workspace->closePane(slow->id());
  // A started shell's completion arrives through the main queue, so the pane is still marked as
  // closing right after the call.
  ASSERT_EQ(tab.workspace->closingPanes().size(), 1u);
  // Without a target the split would go to p2, a pane that is open. The refusal therefore comes
  // from another pane's close.
  EXPECT_THROW(tab.workspace->split(TerminalSplitAxis::rows, test::shell({"-c", "exit"})),
               TerminalError);
  EXPECT_FALSE(tab.workspace->swapPanes(tab.pane("p1"), tab.pane("p2")));
  tab.workspace->focus(slow->id());
  EXPECT_NE(tab.workspace->activeID(), slow->id());
  tab.workspace->closePane(slow->id());  // already closing: ignored
  EXPECT_EQ(tab.layoutChanges, changes);
  ASSERT_TRUE(waitFor([&] { return tab.workspace->closingPanes().empty(); }));
  // The pane's removal is reported once, although closePane was called twice.
  EXPECT_EQ(tab.layoutChanges, changes + 1);
  EXPECT_FALSE(tab.workspace->sessions().contains(slow->id()));
  EXPECT_TRUE(tab.workspace->swapPanes(tab.pane("p1"), tab.pane("p2")));
}

// Each refusal has a different cause: a pane swapped with itself, a swap with an unknown id, focus
// on an unknown id and a split of an unknown target. The active pane stays p2, which the first
// split activated.
TEST(TerminalWorkspace, SwapAndFocusRefusals) {
  Tab tab;
  apply(tab, "split C p1");
  EXPECT_FALSE(tab.workspace->swapPanes(tab.pane("p1"), tab.pane("p1")));
  EXPECT_FALSE(tab.workspace->swapPanes(tab.pane("p1"), UUID::make()));
  tab.workspace->focus(UUID::make());
  EXPECT_EQ(tab.active(), "p2");
  EXPECT_THROW(
      tab.workspace->split(TerminalSplitAxis::rows, test::shell({"-c", "exit"}), UUID::make()),
      TerminalError);
}

TEST(TerminalWorkspace, SplitStartFailureLeavesTheWorkspaceAlone) {
  Tab tab;
  ShellConfiguration missing("/nonexistent/shell", {}, "/", {});
  // The new session fails in start, before it joins the maps or takes a number, so the next number
  // is still 2 and the handler has not run.
  EXPECT_THROW(tab.workspace->split(TerminalSplitAxis::rows, missing), TerminalError);
  EXPECT_EQ(tab.layout(), "p1");
  EXPECT_EQ(tab.numbers(), "p1=1 next=2");
  EXPECT_EQ(tab.layoutChanges, 0);
}

TEST(TerminalWorkspace, SplitStartsTheShellWithThePaneAndTabIds) {
  Tab tab;
  auto session =
      tab.workspace->split(TerminalSplitAxis::columns,
                           test::shell({"-c", "echo \"[$VESK_PANE_ID][$VESK_TAB_ID]\"; sleep 30"}));
  ASSERT_TRUE(session->isRunning());
  EXPECT_EQ(session->currentSize(), TerminalSize(100, 30));
  const std::string expected =
      "[" + session->id().string() + "][" + tab.workspace->id().string() + "]";
  auto* engine = session->engine().get();
  EXPECT_TRUE(waitFor([&] { return engine->frame().text().find(expected) != std::string::npos; }))
      << engine->frame().text();
}

// Saved state: `layout` and the sessions of its leaves; numbers and next number as given.
struct RestoreCase {
  const char* name;
  std::optional<std::vector<int64_t>> numbers;  // in layout order
  std::optional<int64_t> next;
  bool valid;
  // Read only when `valid` is true, so refused cases leave it empty.
  std::string expected;
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class TerminalWorkspaceRestore : public testing::TestWithParam<RestoreCase> {};

TEST_P(TerminalWorkspaceRestore, ChecksAndNumbers) {
  const RestoreCase& c = GetParam();
  Tab tab;
  apply(tab, "split C p1");
  // Starts from two panes, so that a refused restore can be compared with a state that differs
  // from a new tab's.
  const std::string before = tab.numbers();
  const int changes = tab.layoutChanges;

  std::vector<std::shared_ptr<TerminalSession>> saved = {unstarted(), unstarted(), unstarted()};
  for (size_t i = 0; i < saved.size(); i++) tab.names[saved[i]->id()] = "s" + std::to_string(i);
  const auto leaf = [&](size_t i) { return TerminalPaneLayout::terminal(saved[i]->id()); };
  auto layout = TerminalPaneLayout::split(
      TerminalSplitAxis::rows, leaf(0),
      TerminalPaneLayout::split(TerminalSplitAxis::columns, leaf(1), leaf(2), UUID::make()),
      UUID::make());
  TerminalWorkspace::SessionMap sessions;
  for (auto& s : saved) sessions[s->id()] = s;
  std::optional<TerminalWorkspace::NumberMap> numbers;
  if (c.numbers) {
    numbers.emplace();
    // Fills in only as many numbers as the case lists: {1, 2} leaves the third pane without one,
    // which restore must refuse.
    for (size_t i = 0; i < c.numbers->size(); i++) (*numbers)[saved[i]->id()] = (*c.numbers)[i];
  }

  if (!c.valid) {
    // The active pane passed in is the second leaf, so a restore that just took the first one
    // would be noticed in the valid cases.
    EXPECT_THROW(tab.workspace->restore(layout, sessions, saved[1]->id(), numbers, c.next),
                 TerminalError);
    EXPECT_EQ(tab.numbers(), before);
    EXPECT_EQ(tab.layoutChanges, changes);
    return;
  }
  tab.workspace->restore(layout, sessions, saved[1]->id(), numbers, c.next);
  EXPECT_EQ(tab.layout(), "R(s0 C(s1 s2))");
  EXPECT_EQ(tab.active(), "s1");
  EXPECT_EQ(tab.numbers(), c.expected);
  EXPECT_EQ(tab.layoutChanges, changes + 1);
  for (auto& s : saved) EXPECT_EQ(s->contextTabID(), tab.workspace->id());
}

// Numbers 7, 2, 5 give the next number 8, one above the largest and not above the last. With 1, 2,
// 3 a next number of 3 is refused because it was already given. 1000001 is accepted as the next
// number though not as a pane's, and 1000002 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalWorkspaceRestore,
    testing::Values(
        RestoreCase{"numbered_in_layout_order", std::nullopt, std::nullopt, true,
                    "s0=1 s1=2 s2=3 next=4"},
        RestoreCase{"given_numbers", std::vector<int64_t>{7, 2, 5}, std::nullopt, true,
                    "s0=7 s1=2 s2=5 next=8"},
        RestoreCase{"given_next", std::vector<int64_t>{1, 2, 3}, 10, true,
                    "s0=1 s1=2 s2=3 next=10"},
        RestoreCase{"largest_numbers", std::vector<int64_t>{1, 2, 1'000'000}, 1'000'001, true,
                    "s0=1 s1=2 s2=1000000 next=1000001"},
        RestoreCase{"number_zero", std::vector<int64_t>{0, 2, 3}, std::nullopt, false, ""},
        RestoreCase{"number_too_large", std::vector<int64_t>{1, 2, 1'000'001}, std::nullopt, false,
                    ""},
        RestoreCase{"duplicate_number", std::vector<int64_t>{1, 2, 2}, std::nullopt, false, ""},
        RestoreCase{"missing_number", std::vector<int64_t>{1, 2}, std::nullopt, false, ""},
        RestoreCase{"next_not_above", std::vector<int64_t>{1, 2, 3}, 3, false, ""},
        RestoreCase{"next_too_large", std::vector<int64_t>{1, 2, 3}, 1'000'002, false, ""}),
    [](const testing::TestParamInfo<RestoreCase>& info) { return info.param.name; });

TEST(TerminalWorkspace, RestoreRefusesLayoutsThatDoNotMatchTheSessions) {
  Tab tab;
  auto a = unstarted(), b = unstarted();
  const auto leaf = [](const std::shared_ptr<TerminalSession>& s) {
    return TerminalPaneLayout::terminal(s->id());
  };
  TerminalWorkspace::SessionMap both{{a->id(), a}, {b->id(), b}};
  TerminalWorkspace::SessionMap onlyA{{a->id(), a}};
  const auto twice =
      TerminalPaneLayout::split(TerminalSplitAxis::rows, leaf(a), leaf(a), UUID::make());
  const auto pair =
      TerminalPaneLayout::split(TerminalSplitAxis::rows, leaf(a), leaf(b), UUID::make());
  // Two leaves and two sessions agree in count, so only the repeated leaf gives this one away. The
  // calls after it add a missing session, an empty map and an active id that is not among the
  // panes.
  EXPECT_THROW(tab.workspace->restore(twice, both, a->id()), TerminalError);
  EXPECT_THROW(tab.workspace->restore(twice, onlyA, a->id()), TerminalError);
  EXPECT_THROW(tab.workspace->restore(pair, onlyA, a->id()), TerminalError);
  EXPECT_THROW(tab.workspace->restore(leaf(a), {}, a->id()), TerminalError);
  EXPECT_THROW(tab.workspace->restore(pair, both, UUID::make()), TerminalError);
  EXPECT_EQ(tab.layout(), "p1");
  // The same pair is accepted with a matching map and active id, which shows that the refusals
  // came from the mismatches.
  tab.workspace->restore(pair, both, b->id());
  EXPECT_EQ(tab.workspace->activeID(), b->id());
}

TEST(TerminalWorkspace, CloseAllOfUnstartedSessionsCompletesAtOnce) {
  Tab tab;
  apply(tab, "split C p1");  // a started shell that exits at once
  ASSERT_TRUE(waitFor([&] { return !tab.workspace->sessions().at(tab.pane("p2"))->isRunning(); }));
  Tab fresh;
  std::vector<int> order;
  fresh.workspace->closeAll([&] { order.push_back(1); });
  EXPECT_EQ(order, std::vector<int>{1});
  // Nothing is left to close, so the second completion runs inside the call. The first does not
  // run again, because the list was emptied when it ran.
  fresh.workspace->closeAll([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(fresh.workspace->layout().has_value());
  EXPECT_TRUE(fresh.workspace->sessions().empty());
  // closeAll reports through its completions and does not call the layout handler.
  EXPECT_EQ(fresh.layoutChanges, 0);
}

TEST(TerminalWorkspace, CloseAllWhileShellsArePrinting) {
  auto first = TerminalSession::create(TerminalSize(80, 24));
  Tab tab(first);
  first->start(test::shell({"-c", "while :; do echo first; done"}));
  std::vector<std::shared_ptr<TerminalSession>> panes = {first};
  // Each split targets the active pane, which is the one made just before, so the panes nest. The
  // ignored hang-up signal is inherited by `yes`, so these processes do not end on a hang-up
  // alone.
  for (int i = 0; i < 3; i++)
    panes.push_back(
        tab.workspace->split(i % 2 ? TerminalSplitAxis::rows : TerminalSplitAxis::columns,
                             test::shell({"-c", "trap '' HUP; yes printing"})));
  // Waits until each pane has shown output, so that the close meets shells that are busy writing.
  ASSERT_TRUE(waitFor([&] {
    for (auto& p : panes)
      if (p->engine()->frame().text().find("printing") == std::string::npos &&
          p->engine()->frame().text().find("first") == std::string::npos)
        return false;
    return true;
  }));

  std::vector<std::string> order;
  tab.workspace->closeAll([&] {
    // Every shell has ended when the first completion runs.
    for (auto& p : panes) EXPECT_FALSE(p->isRunning());
    order.push_back("a");
  });
  // The close is already under way, so this call only queues its completion behind the first one.
  tab.workspace->closeAll([&] { order.push_back("b"); });
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(tab.workspace->isClosing());
  // Nothing more can change the workspace.
  EXPECT_THROW(tab.workspace->split(TerminalSplitAxis::rows, test::shell({"-c", "exit"})),
               TerminalError);
  // Returns before marking the pane, because closing all already covers it.
  tab.workspace->closePane(first->id());
  EXPECT_TRUE(tab.workspace->closingPanes().empty());
  EXPECT_FALSE(tab.workspace->swapPanes(panes[0]->id(), panes[1]->id()));

  ASSERT_TRUE(waitFor([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tab.workspace->sessions().empty());
  EXPECT_FALSE(tab.workspace->layout().has_value());
  EXPECT_EQ(tab.workspace->paneNumber(first->id()), std::nullopt);
  tab.workspace->closeAll([&] { order.push_back("c"); });
  EXPECT_EQ(order.back(), "c");
}

TEST(TerminalWorkspace, PendingClosesKeepTheWorkspaceAlive) {
  bool done = false;
  std::weak_ptr<TerminalWorkspace> weak;
  {
    auto session = TerminalSession::create(TerminalSize(80, 24));
    auto workspace = TerminalWorkspace::create(session);
    session->start(test::shell({"-c", "sleep 30"}));
    // Observes the workspace without owning it. When the block ends, the pending close completion
    // holds the reference that keeps it alive.
    weak = workspace;
    workspace->closeAll([&] { done = true; });
  }
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(waitFor([&] { return done; }));
  // Gives the queue time to drop the finished completion together with its reference to the
  // workspace.
  settle();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vesk
