// Payloads of the stream actions that carry a command of the OSC parser. They are views of the
// parser's command, valid only while the action is handled.
#pragma once

#include "parser/Action.h"
#include "parser/osc/osc.h"

namespace brivant::terminal::stream {

#define BRIVANT_OSC_ACTION_PAYLOAD(tag_name, T) \
  template <>                                   \
  struct ActionPayload<ActionTag::tag_name> {   \
    using type = T;                             \
  };

BRIVANT_OSC_ACTION_PAYLOAD(semantic_prompt, const osc::parsers::semantic_prompt::Command&)
BRIVANT_OSC_ACTION_PAYLOAD(color_operation, const osc::ColorOperation&)
BRIVANT_OSC_ACTION_PAYLOAD(kitty_color_report, const kitty::color::OSC&)
BRIVANT_OSC_ACTION_PAYLOAD(progress_report, osc::ProgressReport)
BRIVANT_OSC_ACTION_PAYLOAD(program_status_request, const osc::ProgramStatus&)
BRIVANT_OSC_ACTION_PAYLOAD(kitty_dnd_request, const osc::KittyMetadataPayload&)
BRIVANT_OSC_ACTION_PAYLOAD(kitty_clipboard_request, const osc::KittyMetadataPayload&)

#undef BRIVANT_OSC_ACTION_PAYLOAD

}  // namespace brivant::terminal::stream
