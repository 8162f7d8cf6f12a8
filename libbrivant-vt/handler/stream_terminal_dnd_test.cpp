#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "handler/stream_terminal_test_util.h"

namespace brivant::terminal::stream_terminal::testing {
namespace {

// The drag-and-drop notification: raised for the last chunk of a registration and of an accept
// status, and when the drop state goes; never when a step fails.
TEST(DndNotification, RaisedOncePerCompletedChange) {
  HandlerFixture f;
  static std::vector<uint8_t> kinds;
  kinds.clear();
  f.h.effects.dndNotification = [](Handler&, uint8_t kind) { kinds.push_back(kind); };
  auto dnd = [&](std::string_view meta, std::optional<std::string_view> payload) {
    f.h.kittyDnd(osc::KittyMetadataPayload{meta, payload, osc::Terminator::bel});
  };
  dnd("t=a:m=1", "one");
  EXPECT_TRUE(kinds.empty());
  dnd("m=0", "two");
  dnd("t=m", "text/plain");
  dnd("t=A", std::nullopt);
  dnd("t=A", std::nullopt);  // no state: nothing
  EXPECT_EQ(kinds, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_TRUE(f.rec.replies.empty());
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal::testing
