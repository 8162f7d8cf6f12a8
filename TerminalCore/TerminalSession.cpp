/*
 * Joins a terminal engine to a shell that runs either in a PTYProcess of its own or behind a
 * session host through HostedPTYProcess. Output arrives in callbacks on the main queue, is fed to
 * the engine and then announced to the change listener; input is encoded by the engine where
 * needed and leaves through sendBytes. Typed and agent input share inputRevision_ and
 * userInputSincePrompt_, which let the agent methods refuse to write over something they have not
 * seen. A session is made by create, then given a shell by start or, for one already on a host, by
 * reconnect.
 */
#include "TerminalCore/TerminalSession.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstring>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/HostedPTYProcess.h"
#include "TerminalCore/PTYProcess.h"
#include "TerminalCore/WorkspaceContextError.h"
#include "TerminalCore/control_characters.h"
#include "platform/dispatch.h"
#include "vesk/native.h"

namespace vesk {

namespace {

// The span borrows the bytes of `text` and is good only as long as they live.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Session state has no lock, so the callbacks must arrive on the main queue. The check is gone
// when NDEBUG is defined.
void assertOnMainQueue() { assert(dispatch::mainQueue()->isCurrent()); }

constexpr uint16_t kReturnKeyCode = 36;

struct NamedKey {
  std::string_view name;
  uint16_t code;
};

// Names are in upper case because parseAgentKey upper-cases its text before looking here.
constexpr std::array<NamedKey, 13> kNamedKeys = {{
    {"ENTER", 36},
    {"TAB", 48},
    {"BACKSPACE", 51},
    {"ESCAPE", 53},
    {"DELETE", 117},
    {"HOME", 115},
    {"END", 119},
    {"PAGEUP", 116},
    {"PAGEDOWN", 121},
    {"LEFT", 123},
    {"RIGHT", 124},
    {"DOWN", 125},
    {"UP", 126},
}};

// Virtual key codes of the letters A to Z.
constexpr std::array<uint16_t, 26> kLetterCodes = {
    0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6,
};

struct ModifierWord {
  std::string_view word;
  uint16_t bit;
};

// The values are separate bits and are combined with OR: CTRL and SHIFT together give 2 | 1 = 3.
constexpr std::array<ModifierWord, 3> kModifierWords = {{
    {"SHIFT", 1},
    {"CTRL", 2},
    {"ALT", 4},
}};

// The characters beyond ASCII whose upper-case form is ASCII, in UTF-8: sharp s, dotless i,
// long s and the Latin ligatures.
struct UpperToAscii {
  std::string_view utf8;
  std::string_view upper;
};
// No entry is the start of another, so the order of the search does not matter.
constexpr std::array<UpperToAscii, 10> kUpperToAscii = {{
    {"\u00DF", "SS"},
    {"\u0131", "I"},
    {"\u017F", "S"},
    {"\uFB00", "FF"},
    {"\uFB01", "FI"},
    {"\uFB02", "FL"},
    {"\uFB03", "FFI"},
    {"\uFB04", "FFL"},
    {"\uFB05", "ST"},
    {"\uFB06", "ST"},
}};

// `text` upper-cased as far as matching it against ASCII names can tell: ASCII letters and the
// characters above. Every other character's upper-case form lies outside ASCII and matches no
// name either way, so it is kept as it is.
std::string upperCasedForNames(std::string_view text) {
  std::string out;
  // Enough for any input, since no replacement is longer in bytes than the character it replaces.
  out.reserve(text.size());
  while (!text.empty()) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the test
    // below.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      auto mapped = std::find_if(kUpperToAscii.begin(), kUpperToAscii.end(),
                                 [&](const UpperToAscii& m) { return text.starts_with(m.utf8); });
      if (mapped != kUpperToAscii.end()) {
        out += mapped->upper;
        text.remove_prefix(mapped->utf8.size());
        continue;
      }
    }
    // An unmapped character beyond ASCII is copied byte by byte. Its later bytes cannot match the
    // table, whose entries all begin with a UTF-8 lead byte.
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    text.remove_prefix(1);
  }
  return out;
}

// The key of one agent key text such as "ctrl+c", or an invalid-request error.
TerminalKey parseAgentKey(const std::string& text) {
  // The pieces below are views into this string, so it has to outlive them.
  const std::string upper = upperCasedForNames(text);
  std::vector<std::string_view> pieces;
  std::string_view rest = upper;
  while (true) {
    const size_t plus = rest.find('+');
    std::string_view piece = rest.substr(0, plus);
    // Empty pieces are dropped, so "ctrl++c" reads like "ctrl+c", while "+" alone leaves no piece
    // and is refused.
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == rest.npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (pieces.empty()) throw WorkspaceContextError::invalid("Invalid key.");

  uint16_t modifiers = 0;
  bool anyModifier = false;
  // All pieces but the last must be modifiers. Writing i + 1 on the left avoids an unsigned
  // subtraction.
  for (size_t i = 0; i + 1 < pieces.size(); i++) {
    auto word = std::find_if(kModifierWords.begin(), kModifierWords.end(),
                             [&](const ModifierWord& m) { return m.word == pieces[i]; });
    if (word == kModifierWords.end())
      throw WorkspaceContextError::invalid("Supported key modifiers: CTRL, ALT, SHIFT.");
    modifiers |= word->bit;
    anyModifier = true;
  }

  const std::string_view name = pieces.back();
  std::optional<uint16_t> code;
  auto named = std::find_if(kNamedKeys.begin(), kNamedKeys.end(),
                            [&](const NamedKey& k) { return k.name == name; });
  if (named != kNamedKeys.end()) {
    code = named->code;
  } else if (anyModifier && name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') {
    // Letters count as keys only with a modifier: "ctrl+c" gives code 8, but "c" alone ends in the
    // error below.
    code = kLetterCodes[name[0] - 'A'];
  }
  if (!code) throw WorkspaceContextError::invalid("Unsupported named key: " + text);

  // Every name of the tables is ASCII, so a single scalar is a single byte.
  const uint32_t unshifted =
      name.size() == 1 ? static_cast<uint32_t>(std::tolower(static_cast<unsigned char>(name[0])))
                       : 0;
  // For "ctrl+c" the code is 8, the modifiers are 2 and the unshifted character is 99, a small c.
  return TerminalKey(*code, modifiers, unshifted, "", false, false, 0);
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The encodings of a key's press and of its release.
void appendPressAndRelease(TerminalEngine& engine, TerminalKey key, std::vector<uint8_t>& out) {
  // `key` is a copy, so flipping its flag does not reach the caller.
  key.isRelease = false;
  append(out, engine.encode(key));
  key.isRelease = true;
  append(out, engine.encode(key));
}

}  // namespace

std::shared_ptr<TerminalSession> TerminalSession::create(TerminalSize size,
                                                         std::shared_ptr<TerminalEngine> engine,
                                                         UUID id,
                                                         std::optional<SessionHostEndpoint> host) {
  if (!engine) engine = std::make_shared<BrivantEngine>(size);
  // The object must be owned by a shared_ptr, because start and connectHosted take weak_from_this
  // for their callbacks.
  return std::make_shared<TerminalSession>(Private{}, size, std::move(engine), id, std::move(host));
}

TerminalSession::TerminalSession(Private, TerminalSize size, std::shared_ptr<TerminalEngine> engine,
                                 UUID id, std::optional<SessionHostEndpoint> host)
    : id_(id), hostEndpoint_(std::move(host)), engine_(std::move(engine)), size_(size) {}

TerminalSession::~TerminalSession() {
  if (process_) process_->close();
}

void TerminalSession::start(const ShellConfiguration& configuration) {
  // A shell that has exited leaves process_ or hosted_ set, so this also turns a second start
  // after an exit into a no-op.
  if (process_ || hosted_ || isClosing_) return;
  ShellConfiguration shell = configuration;
  shell.environment["VESK_PANE_ID"] = id_.string();
  if (contextTabID_) {
    shell.environment["VESK_TAB_ID"] = contextTabID_->string();
  } else {
    // Removes a tab ID that came in with the configuration's environment, which would name a tab
    // this pane is not known to be in.
    shell.environment.erase("VESK_TAB_ID");
  }
  launchDirectory_ = shell.directory;
  executable_ = shell.executable;
  if (hostEndpoint_) {
    connectHosted(*hostEndpoint_, shell);
    return;
  }

  // The session owns the process and the process holds the callbacks; a strong pointer in them
  // would keep both alive for good.
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  process_ = PTYProcess::create(
      shell, size_,
      [weak](std::vector<uint8_t> data) {
        if (auto self = weak.lock()) self->receive(std::move(data));
      },
      [weak](int32_t status) {
        if (auto self = weak.lock()) self->receiveExit(status);
      },
      [weak](const TerminalError& error) {
        if (auto self = weak.lock()) self->reportError(error);
      });
  isRunning_ = true;
  processID_ = process_->pid();
}

std::shared_ptr<TerminalSession> TerminalSession::makeSibling() const {
  // The sibling shares just the host endpoint. It has its own engine and ID and no shell until it
  // is started.
  return create(TerminalSize(100, 30), nullptr, UUID::make(), hostEndpoint_);
}

void TerminalSession::reconnect() {
  if (!hostEndpoint_ || hosted_ || process_)
    throw SessionHostError::failed("This session cannot reconnect.");
  // detachForRestart sets this flag, and while it stands receiveReset and resize do nothing.
  isClosing_ = false;
  // Passing no configuration means attaching to the shell the host already runs under this ID.
  connectHosted(*hostEndpoint_, std::nullopt);
}

void TerminalSession::prepareForRestart() {
  if (!hosted_)
    throw SessionHostError::failed(
        "An older terminal session must be closed before updating. New sessions support "
        "reconnecting.");
  hosted_->prepareRestart();
}

void TerminalSession::detachForRestart() {
  if (!hosted_) throw SessionHostError::failed("This terminal cannot detach safely.");
  // Comes first so that, if it throws, the session still holds its connection and is not marked as
  // closing.
  hosted_->detach();
  hosted_.reset();
  isClosing_ = true;
}

// With a configuration this starts a new shell, without one it attaches to a running shell. The
// session's fields are set only after the engine has taken the host's checkpoint, so a failed
// restore leaves hosted_ empty and the call can be made again.
void TerminalSession::connectHosted(const SessionHostEndpoint& endpoint,
                                    const std::optional<ShellConfiguration>& configuration) {
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  std::shared_ptr<HostedPTYProcess> hosted = HostedPTYProcess::create(
      endpoint, id_, size_, configuration,
      [weak](std::vector<uint8_t> data) {
        if (auto self = weak.lock()) self->receive(std::move(data));
      },
      [weak](std::vector<uint8_t> snapshot) {
        if (auto self = weak.lock()) self->receiveReset(std::move(snapshot));
      },
      [weak](int32_t status) {
        if (auto self = weak.lock()) self->receiveExit(status);
      },
      [weak](const SessionHostError& error) {
        if (auto self = weak.lock()) self->reportError(error);
      });

  try {
    engine_->restoreSnapshot(hosted->checkpoint());
  } catch (...) {
    if (configuration) {
      // The shell was started by this very call, so it is closed; one that was running before is
      // merely detached.
      hosted->close([] {});
    } else {
      try {
        hosted->detach();
      } catch (const std::exception&) {
        // The restore error is the one to report.
      }
    }
    throw;
  }
  hosted->discardCheckpoint();

  // The host's size replaces the one asked for, since an attached shell may have been running at
  // another.
  size_ = hosted->size();
  hosted_ = hosted;
  processID_ = hosted->pid();
  isRunning_ = hosted->running();
  exitStatus_ = hosted->exitStatus();
  inputRevision_ = hosted->revision();
  // After attaching, it is unknown what has been typed at the prompt, so the line counts as
  // touched and submitContextCommand reports busy until a new prompt appears.
  userInputSincePrompt_ = !configuration.has_value();
  // Records the restored prompt as already seen; otherwise the next output would make receive take
  // it for a new one and clear the flag above.
  promptGeneration_ = engine_->promptCheckpoints().generation;
  // The host's answer wins, then the configuration; with neither, an old value is dropped. The
  // executable below follows the same order.
  if (hosted->directory()) {
    launchDirectory_ = hosted->directory();
  } else if (configuration) {
    launchDirectory_ = configuration->directory;
  } else {
    launchDirectory_.reset();
  }
  if (hosted->executable()) {
    executable_ = hosted->executable();
  } else if (configuration) {
    executable_ = configuration->executable;
  } else {
    executable_.reset();
  }
  changed();
  // Comes last, when the engine is restored and hosted_ and the other fields are in place.
  hosted->activate();
}

void TerminalSession::receive(std::vector<uint8_t> data) {
  assertOnMainQueue();
  if (outputHistory_) outputHistory_->append(data);
  const std::vector<uint8_t> reply = engine_->feed(data);
  const PromptCheckpoint prompt = engine_->promptCheckpoints();
  // Only a new generation clears the flag. With 4 stored, the echo of typed text still carries 4
  // and changes nothing; a prompt with 5 marks an untouched line.
  if (prompt.isPrompt && prompt.generation != promptGeneration_) {
    promptGeneration_ = prompt.generation;
    userInputSincePrompt_ = false;
  }
  // Engine replies, such as answers to terminal queries, go back from here only to a directly
  // owned process; for a hosted shell they are dropped.
  if (!reply.empty() && !isClosing_ && !hosted_ && process_) process_->sendReply(reply);
  changed();
}

void TerminalSession::receiveReset(std::vector<uint8_t> snapshot) {
  assertOnMainQueue();
  if (isClosing_) return;
  try {
    engine_->restoreSnapshot(snapshot);
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  promptGeneration_ = engine_->promptCheckpoints().generation;
  userInputSincePrompt_ = true;
  // Makes revisions handed out earlier stale, so an agent that read the replaced screen gets an
  // input-changed error.
  inputRevision_ += 1;
  changed();
}

void TerminalSession::receiveExit(int32_t status) {
  assertOnMainQueue();
  // With this cleared, currentDirectory stops asking about the process ID, which the system may
  // give to another process.
  isRunning_ = false;
  exitStatus_ = status;
  if (onExit_) onExit_(status);
}

void TerminalSession::reportError(const std::exception& error) {
  assertOnMainQueue();
  if (onError_) onError_(error);
}

void TerminalSession::resize(TerminalSize size, uint32_t cellWidth, uint32_t cellHeight) {
  if (isClosing_) return;
  const std::vector<uint8_t> reply = engine_->resize(size, cellWidth, cellHeight);
  size_ = size;
  if (hosted_) {
    hosted_->resize(size, cellWidth, cellHeight);
  } else if (process_) {
    const auto pixels = [](uint64_t cells, uint32_t cell) {
      // The product is computed in 64 bits and capped to fit 16: 100 cells of 8 give 800, while
      // 5000 cells of 20 give 65535 instead of a wrapped 100000.
      return static_cast<uint16_t>(std::min<uint64_t>(cells * cell, 65535));
    };
    process_->resize(size, pixels(size.columns, cellWidth), pixels(size.rows, cellHeight));
    if (!reply.empty()) process_->sendReply(reply);
  }
  changed();
}

// `completion` is handed to whichever process exists; with none it runs before this method
// returns.
void TerminalSession::close(std::function<void()> completion) {
  isClosing_ = true;
  if (hosted_) {
    hosted_->close(std::move(completion));
  } else if (process_) {
    process_->close(std::move(completion));
  } else if (completion) {
    completion();
  }
}

std::optional<std::string> TerminalSession::currentDirectory() const {
  if (isRunning_ && processID_) {
    // Zero-filled and read with strnlen, so the length stays within the buffer even without a
    // terminator. If the call fails, the launch directory is returned.
    std::array<char, 4096> buffer{};
    if (vesk_process_directory(*processID_, buffer.data(), buffer.size()) == 0)
      return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }
  return launchDirectory_;
}

void TerminalSession::setContext(PaneContext context) {
  // Compared before the move below, which replaces the old value; the listener then already sees
  // the new one.
  const bool differs = context != context_;
  context_ = std::move(context);
  if (differs && onContextChange_) onContextChange_();
}

void TerminalSession::changed() {
  if (onChange_) onChange_();
}

// Raising the revision is what invalidates an expectedRevision that an agent read earlier.
void TerminalSession::markInput() {
  userInputSincePrompt_ = true;
  inputRevision_ += 1;
}

// False means the bytes were not taken or there is no shell at all; the agent methods turn it into
// an overflow error.
bool TerminalSession::sendBytes(std::span<const uint8_t> bytes) {
  if (hosted_) return hosted_->send(bytes);
  if (process_) return process_->send(bytes);
  return false;
}

void TerminalSession::send(const TerminalKey& key) {
  if (!acceptsInput()) return;
  markInput();
  engine_->scroll(0, true);
  const std::vector<uint8_t> bytes = engine_->encode(key);
  sendBytes(bytes);
  changed();
}

void TerminalSession::insertText(std::string_view text) {
  if (!acceptsInput()) return;
  markInput();
  engine_->scroll(0, true);
  sendBytes(bytesOf(text));
  changed();
}

// True means the event was taken by mouse tracking, even if it encodes to nothing. Mouse events do
// not count as input for the revision.
bool TerminalSession::sendMouse(const TerminalMouse& mouse) {
  if (!acceptsInput() || !engine_->mouseTrackingEnabled()) return false;
  const std::vector<uint8_t> bytes = engine_->encodeMouse(mouse);
  if (!bytes.empty()) sendBytes(bytes);
  return true;
}

// False means the engine refused the text and the caller may ask again with `allowUnsafe`. A
// session that takes no input returns true, as there is nothing to ask about. A refusal leaves the
// revision as it was.
bool TerminalSession::paste(std::string_view text, bool allowUnsafe) {
  if (!acceptsInput()) return true;
  if (text.size() > maximumPasteBytes) throw TerminalError::inputOverflow();
  const std::optional<std::vector<uint8_t>> bytes = engine_->paste(std::string(text), allowUnsafe);
  // Only an absent encoding is a refusal; an empty one (an empty paste) was accepted.
  if (!bytes) return false;
  markInput();
  engine_->scroll(0, true);
  sendBytes(*bytes);
  changed();
  return true;
}

void TerminalSession::submitContextCommand(std::string_view command) {
  if (!acceptsInput()) throw TerminalError::closed();
  if (command.empty() || command.size() > maximumAgentTextBytes ||
      containsControlCharacter(command))
    throw WorkspaceContextError::invalid(
        "Commands must be one nonempty line without control characters, at most 16 KiB.");
  // Both tests are needed: the engine may still report a prompt while half a line is typed there,
  // and the command would be joined to it.
  if (engine_->activity().state != TerminalActivity::State::prompt || userInputSincePrompt_)
    throw WorkspaceContextError::busy();
  std::vector<uint8_t> bytes(command.begin(), command.end());
  bytes.push_back('\r');
  if (!sendBytes(bytes)) throw TerminalError::inputOverflow();
  // Marked only after a successful send. A second command is then refused as busy until receive
  // sees the next prompt.
  markInput();
  changed();
}

void TerminalSession::submitMCPText(std::string_view text, bool submit, uint64_t expectedRevision) {
  if (!acceptsInput()) throw TerminalError::closed();
  if (expectedRevision != inputRevision_) throw WorkspaceContextError::inputChanged();
  // Tabs and newlines are allowed here, unlike in submitContextCommand. Empty text is valid only
  // with `submit`, which then sends Return alone.
  if (text.size() > maximumAgentTextBytes || (text.empty() && !submit) ||
      containsControlCharacter(text, "\t\n"))
    throw WorkspaceContextError::invalid(
        "Text must be at most 16 KiB without terminal control characters. Use send_keys for "
        "keys.");
  std::vector<uint8_t> bytes;
  if (!text.empty()) {
    const std::optional<std::vector<uint8_t>> pasted = engine_->paste(std::string(text), true);
    if (!pasted || pasted->empty())
      throw WorkspaceContextError::invalid("The terminal could not accept the text.");
    bytes = *pasted;
  }
  // Return goes into the same buffer after the text, so both leave in one send and no other input
  // can come between them.
  if (submit)
    appendPressAndRelease(*engine_, TerminalKey(kReturnKeyCode, 0, 0, "", false, false, 0), bytes);
  enqueueMCPInput(bytes, expectedRevision);
}

void TerminalSession::submitMCPKeys(const std::vector<std::string>& keys,
                                    uint64_t expectedRevision) {
  if (!acceptsInput()) throw TerminalError::closed();
  if (keys.empty() || keys.size() > maximumAgentKeys)
    throw WorkspaceContextError::invalid("Send 1\u201316 named keys.");
  std::vector<uint8_t> bytes;
  // All keys are parsed and encoded before anything is sent, so one bad name in the list means
  // that none of them reaches the shell.
  for (const std::string& text : keys) appendPressAndRelease(*engine_, parseAgentKey(text), bytes);
  enqueueMCPInput(bytes, expectedRevision);
}

void TerminalSession::enqueueMCPInput(std::span<const uint8_t> bytes, uint64_t expectedRevision) {
  // For keys this is the only revision check; for text it repeats the one made before encoding.
  if (expectedRevision != inputRevision_) throw WorkspaceContextError::inputChanged();
  // An encoding that came out empty would mark input that never reached the shell.
  if (bytes.empty())
    throw WorkspaceContextError::invalid("The terminal could not accept the input.");
  if (!sendBytes(bytes)) throw TerminalError::inputOverflow();
  // One call raises the revision by one, however many keys it holds: three keys sent at revision 7
  // leave it at 8, which the next call must name.
  markInput();
  changed();
}

}  // namespace vesk
