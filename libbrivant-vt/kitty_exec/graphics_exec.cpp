/*
 * Runs parsed graphics commands on the active screen's image storage. execute() passes a command
 * through the gate and picks its action; transmissions go on to transmit(), which feeds an open
 * chunked transfer, starts a new one or hands over to the animation code. The open transfer lives
 * in storage.loading between commands until a chunk without more_chunks completes it. A finished
 * image is stored first and displayed after that, and an empty optional means that no reply
 * follows.
 */
#include "kitty_exec/graphics_exec.h"

namespace brivant::terminal::kitty::graphics_exec {

// Sets nothing but the message, so ids already filled in the response survive into the error
// reply.
void encodeError(graphics_command::GraphicsResponse& response, Error error) {
  switch (error) {
    case Error::OutOfMemory:
      response.message = "ENOMEM: out of memory";
      return;
    case Error::UnsupportedFormat:
      response.message = "EINVAL: unsupported format";
      return;
    case Error::UnsupportedMedium:
      response.message = "EINVAL: unsupported medium";
      return;
    case Error::TemporaryFileNotInTempDir:
      response.message = "EINVAL: temporary file not in temp dir";
      return;
    case Error::TemporaryFileNotNamedCorrectly:
      response.message = "EINVAL: temporary file not named correctly";
      return;
    case Error::DimensionsTooLarge:
      response.message = "EINVAL: dimensions too large";
      return;
    case Error::DecompressionFailed:
      response.message = "EINVAL: decompression failed";
      return;
    case Error::DimensionsRequired:
      response.message = "EINVAL: dimensions required";
      return;
    case Error::InsufficientData:
      response.message = "ENODATA: insufficient data";
      return;
    case Error::FilePathTooLong:
      response.message = "EINVAL: file path too long";
      return;
    case Error::UnsupportedDepth:
      response.message = "EINVAL: unsupported pixel depth";
      return;
    case Error::InvalidData:
    default:
      response.message = "EINVAL: invalid data";
      return;
  }
}

}  // namespace brivant::terminal::kitty::graphics_exec

// ---- Execution.

namespace brivant::terminal::kitty::graphics_exec {
namespace {

using graphics_command::Command;
using graphics_command::DeleteControl;
using graphics_command::DisplayControl;
using graphics_command::GraphicsResponse;
using graphics_command::Transmission;
using graphics_image::Image;
using graphics_image::LoadingImage;

// Works on its own copy, so the caller's response template stays unchanged.
GraphicsResponse withError(GraphicsResponse r, Error e) {
  encodeError(r, e);
  return r;
}

// The smallest id from 1 upwards that no stored image uses.
template <class Storage>
uint32_t smallestFreeId(const Storage& storage) {
  // Starts at 1 because 0 stands for no id. With 1, 2 and 4 stored, the result is 3.
  uint32_t id = 1;
  while (storage.images.contains(id)) id++;
  return id;
}

// Steps after the data is complete: the image is stored, then displayed when asked for.
std::optional<Outcome> finishTransmission(Terminal& t, LoadingImage& l) {
  auto& screen = t.screen();
  auto& storage = screen.image_storage;
  auto img = l.complete();
  if (!img) return Outcome{withError(l.response, img.error()), l.quiet};
  // Read before the image is handed to the storage, as both are still needed afterwards.
  const uint32_t id = img->id;
  const bool implicit = img->implicitId();
  if (auto r = storage.addImage(t.alloc, screen.page_list, *img); !r) {
    // A failed addImage leaves the image with this function, which must free it; after success the
    // storage owns it.
    img->deinit(t.alloc);
    return Outcome{withError(l.response, Error::OutOfMemory), l.quiet};
  }
  GraphicsResponse r{.message = "OK",
                     .image_id = id,
                     .image_number = l.response.image_number,
                     .placement_id = l.response.placement_id};
  // The display command may have named the image by number or not at all, so the final id is put
  // into a copy. Its response replaces the OK, which lets a display error reach the reply while
  // the image stays stored.
  if (l.display) {
    DisplayControl d = *l.display;
    d.image_id = id;
    r = display(t.alloc, t, d);
  }
  // The program never named this image, so there is no id it could match a reply to; the display
  // response is dropped as well.
  if (implicit) return std::nullopt;
  return Outcome{r, l.quiet};
}

std::optional<Outcome> continueTransmission(Terminal& t, const Command& cmd) {
  auto& storage = t.screen().image_storage;
  LoadingImage& l = *storage.loading;
  if (auto r = l.addData(cmd.payload()); !r) {
    return Outcome{withError(l.response, r.error()), l.quiet};
  }
  // More data is due: the load stays open in the storage and no reply is sent yet.
  if (cmd.transmission()->more_chunks) return std::nullopt;
  LoadingImage* taken = storage.loading;
  // Detached before finishing, so the storage holds no pointer to the load that is destroyed
  // below.
  storage.loading = nullptr;
  auto out = finishTransmission(t, *taken);
  // Two steps: deinit releases what the load holds, destroy releases the heap object itself.
  taken->deinit(t.alloc);
  t.alloc.destroy(taken);
  return out;
}

std::optional<Outcome> newTransmission(Terminal& t, const Command& cmd) {
  auto& screen = t.screen();
  auto& storage = screen.image_storage;
  const Transmission& tr = *cmd.transmission();
  // Serves the errors raised here, before there is a load whose own response could be used.
  GraphicsResponse tmpl{.message = "OK",
                        .image_id = tr.image_id,
                        .image_number = tr.image_number,
                        .placement_id = tr.placement_id};
  // A failed re-transmission leaves no old image behind.
  if (tr.image_id != 0) {
    deleteCommand(
        t, DeleteControl{
               .kind = DeleteControl::Kind::id, .delete_images = true, .image_id = tr.image_id});
  }
  auto l = LoadingImage::init(t.alloc, screen.io, tr, cmd.payload(), storage.medium, cmd.quiet);
  if (!l) return Outcome{withError(tmpl, l.error()), cmd.quiet};
  if (const DisplayControl* d = cmd.display()) l->display = *d;
  if (l->image.id == 0) {
    // An image sent with only a number gets the lowest free id, which the reply then reports.
    if (l->image.number != 0) {
      l->image.id = smallestFreeId(storage);
    } else {
      // With neither id nor number, the id comes from a running counter. If it stands at 10 while
      // 10 and 11 are stored, the image gets 12 and the counter moves to 13. After the highest
      // 32-bit id the counter wraps to 0, which the loop skips.
      uint32_t id = storage.next_image_id;
      while (id == 0 || storage.images.contains(id)) id++;
      storage.next_image_id = id + 1;
      l->image.id = id;
      // This flag is what makes finishTransmission() stay silent on completion.
      l->image.flags |= Image::kImplicitId;
    }
  }
  if (tr.more_chunks) {
    // The load must outlive this call to receive later chunks, so it moves from the stack to the
    // heap.
    auto slot = t.alloc.create<LoadingImage>(std::move(*l));
    if (!slot) return Outcome{withError(tmpl, Error::OutOfMemory), cmd.quiet};
    storage.loading = *slot;
    return std::nullopt;
  }
  auto out = finishTransmission(t, *l);
  l->deinit(t.alloc);
  return out;
}

}  // namespace

// Requires a command that carries a transmission. An open transfer comes first: while one exists,
// direct data counts as its next chunk, whatever image the command names.
std::optional<Outcome> transmit(Terminal& t, const Command& cmd) {
  auto& storage = t.screen().image_storage;
  const Transmission& tr = *cmd.transmission();
  if (storage.loading != nullptr) {
    if (tr.medium == Transmission::Medium::direct) {
      // A later chunk can change the quiet level; 0 keeps the one already set.
      if (cmd.quiet != 0) storage.loading->quiet = cmd.quiet;
      // The open load decides which path is taken, not the action of this chunk.
      if (storage.loading->frame_load) return transmitAnimationFrame(t, cmd);
      return continueTransmission(t, cmd);
    }
    // Any other medium cannot be a further chunk, so the unfinished transfer is freed and this
    // command starts afresh.
    abandonTransfer(t.alloc, storage);
  }
  if (cmd.action == Command::Action::transmit_animation_frame) {
    return transmitAnimationFrame(t, cmd);
  }
  return newTransmission(t, cmd);
}

// Tries the load from start to finish and then frees the result. Nothing is stored, so the reply
// alone tells whether such a transmission would load.
GraphicsResponse query(Terminal& t, const Command& cmd) {
  const Transmission& tr = *cmd.transmission();
  if (tr.image_id == 0) return GraphicsResponse{.message = "EINVAL: image ID required"};
  const GraphicsResponse r{.message = "OK",
                           .image_id = tr.image_id,
                           .image_number = tr.image_number,
                           .placement_id = tr.placement_id};
  auto& screen = t.screen();
  auto l =
      LoadingImage::init(t.alloc, screen.io, tr, cmd.payload(), screen.image_storage.medium, 0);
  if (!l) return withError(r, l.error());
  auto img = l->complete();
  // The load can go before the result is checked, because a completed image owns its data and is
  // freed separately.
  l->deinit(t.alloc);
  if (!img) return withError(r, img.error());
  img->deinit(t.alloc);
  return r;
}

void deleteCommand(Terminal& t, const DeleteControl& d) {
  auto& screen = t.screen();
  // Frame deletion edits one image's animation; the other kinds go to the storage, which also gets
  // the cursor position and cell metrics.
  if (d.kind == DeleteControl::Kind::animation_frames) return deleteAnimationFrames(t, d);
  screen.image_storage.delete_(t.alloc, screen.page_list, graphics_storage::metricsOf(t),
                               screen.cursor.x, screen.cursor.y, d);
}

std::optional<Outcome> execute(Terminal& t, Command& cmd) {
  auto& storage = t.screen().image_storage;
  GraphicsResponse refused;
  // The refusal response is used only when the gate says respond.
  switch (graphics_command::gate(cmd, storage.total_limit, &refused)) {
    case graphics_command::Gate::drop:
      return std::nullopt;
    case graphics_command::Gate::respond:
      return Outcome{refused, cmd.quiet};
    case graphics_command::Gate::run:
      break;
  }
  using Action = Command::Action;
  switch (cmd.action) {
    case Action::query:
      return Outcome{query(t, cmd), cmd.quiet};
    case Action::transmit:
    case Action::transmit_and_display:
    case Action::transmit_animation_frame:
      return transmit(t, cmd);
    case Action::display:
      return Outcome{display(t.alloc, t, std::get<DisplayControl>(cmd.control)), cmd.quiet};
    case Action::delete_:
      // An unfinished transfer is dropped first, whatever the delete selects, so later chunks
      // cannot continue it.
      abandonTransfer(t.alloc, storage);
      deleteCommand(t, std::get<DeleteControl>(cmd.control));
      return std::nullopt;
    case Action::control_animation:
      return Outcome{controlAnimation(t, std::get<graphics_command::AnimationControl>(cmd.control)),
                     cmd.quiet};
    case Action::compose_animation:
      return Outcome{composeAnimation(t, std::get<graphics_command::ComposeControl>(cmd.control)),
                     cmd.quiet};
  }
  return std::nullopt;
}

}  // namespace brivant::terminal::kitty::graphics_exec
