/*
 * Runs sequences of mouse events through a router and compares the destination of each with the
 * expected one. The table test makes a fresh router per case and keeps it for all of that case's
 * events, because the outcome of a motion or release depends on the presses before it. After the
 * last event it also checks whether a forwarded press is still held. A separate test covers reset.
 */
#include "TerminalCore/TerminalMouseRouting.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vesk {
namespace {

using A = TerminalMouse::Action;
using B = TerminalMouse::Button;

// One call to route with its expected answer; the fields stand in the order of route's parameters,
// which the table's brace lists rely on.
struct Event {
  A action;
  B button;
  bool tracking;
  bool force;
  bool forwarded;  // expected
};

struct RouteCase {
  const char* name;
  std::vector<Event> events;
  bool anyForwardedAfter;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class TerminalMouseRoutingTable : public testing::TestWithParam<RouteCase> {};

TEST_P(TerminalMouseRoutingTable, RoutesEachEventAsItsPressDecided) {
  TerminalMouseRouting routing;
  size_t i = 0;
  for (const Event& e : GetParam().events)
    EXPECT_EQ(routing.route(e.action, e.button, e.tracking, e.force), e.forwarded)
        << "event " << i++;
  EXPECT_EQ(routing.anyForwardedButton(), GetParam().anyForwardedAfter);
}

// Each row reads action, button, tracking, force, expected. In the first case the press is
// forwarded with tracking on, so the motion and release stay forwarded with tracking off, and the
// release clears the record, leaving nothing held. In "held_press_stays_forwarded" the later local
// press of the left button does not disturb the middle one, so the final flag is true. The lambda
// turns the names into test name suffixes, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, TerminalMouseRoutingTable,
                         testing::Values(RouteCase{"tracking_switched_off_mid_drag",
                                                   {{A::press, B::left, true, false, true},
                                                    {A::motion, B::left, false, false, true},
                                                    {A::release, B::left, false, false, true}},
                                                   false},
                                         RouteCase{"forced_selection_stays_local",
                                                   {{A::press, B::left, true, true, false},
                                                    {A::motion, B::left, true, false, false},
                                                    {A::release, B::left, true, false, false}},
                                                   false},
                                         RouteCase{"wheel_forwarded_without_a_record",
                                                   {{A::press, B::wheelUp, true, false, true},
                                                    {A::release, B::wheelUp, true, false, false}},
                                                   false},
                                         RouteCase{"release_never_pressed_is_local",
                                                   {{A::release, B::right, true, false, false}},
                                                   false},
                                         RouteCase{"buttonless_motion_follows_tracking",
                                                   {{A::motion, B::none, true, false, true},
                                                    {A::motion, B::none, false, false, false},
                                                    {A::motion, B::none, true, true, false}},
                                                   false},
                                         RouteCase{"unpressed_button_motion_is_local",
                                                   {{A::motion, B::middle, true, false, false}},
                                                   false},
                                         RouteCase{"held_press_stays_forwarded",
                                                   {{A::press, B::middle, true, false, true},
                                                    {A::press, B::left, false, false, false}},
                                                   true},
                                         RouteCase{"a_second_press_replaces_the_record",
                                                   {{A::press, B::left, false, false, false},
                                                    {A::press, B::left, true, false, true},
                                                    {A::motion, B::left, false, false, true}},
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalMouseRouting, ResetMakesTheNextReleaseLocal) {
  TerminalMouseRouting routing;
  EXPECT_TRUE(routing.route(A::press, B::right, true, false));
  // Asking for the list does not end the gesture; the button stays recorded until a release or
  // reset.
  EXPECT_EQ(routing.forwardedButtons(), std::vector<B>{B::right});
  routing.reset();
  EXPECT_FALSE(routing.anyForwardedButton());
  // Tracking is still on, yet the release is local, since it follows the record and the record is
  // gone.
  EXPECT_FALSE(routing.route(A::release, B::right, true, false));
}

}  // namespace
}  // namespace vesk
