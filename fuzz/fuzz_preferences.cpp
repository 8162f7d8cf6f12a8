// The preferences document is a file the user (or any program) may edit: decoding must never
// crash, validation must fail only with its own error, and whatever decodes must encode and
// decode back to the same document.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/TerminalPreferences.h"

namespace {

bool validates(const vesk::TerminalPreferences& prefs, std::string& message) {
  try {
    prefs.validate(false);
    return true;
  } catch (const vesk::PreferencesError& e) {
    message = e.errorDescription();
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<vesk::TerminalPreferences> decoded;
  try {
    decoded = vesk::TerminalPreferences::decode(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  std::string message;
  const bool valid = validates(*decoded, message);
  if (!valid && message.empty()) std::abort();

  // The fallbacks never fail, whatever the document holds.
  const vesk::TerminalProfile& profile = decoded->defaultProfile();
  if (decoded->profiles.empty() && profile != vesk::TerminalProfile::builtInDefault()) std::abort();
  for (auto action : vesk::TerminalAction::allCases()) {
    auto shortcut = decoded->shortcut(action);
    if (valid && !shortcut.isValid()) std::abort();
  }

  // Decoded text is valid UTF-8 and numbers are finite, so encoding cannot fail.
  const auto again = vesk::TerminalPreferences::decode(decoded->encode());
  if (!(again == *decoded)) std::abort();
  std::string againMessage;
  if (validates(again, againMessage) != valid || againMessage != message) std::abort();
  return 0;
}
