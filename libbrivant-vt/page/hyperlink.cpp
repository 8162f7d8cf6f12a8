/*
 * Manages hyperlink entries whose URI and optional explicit id live as byte slices in a page's
 * string allocator. PageEntry copies, frees, hashes and compares those bytes, and takes the page
 * as an argument because a slice holds only an offset. SetContext forwards to PageEntry and picks
 * the page to read a looked-up entry from: src when it is set, otherwise page. Hyperlink::deinit
 * instead frees its text through the given allocator.
 */
#include "page/hyperlink.h"

#include <cstring>

#include "lib/wyhash.h"
#include "page/page.h"

namespace brivant::terminal::hyperlink {

namespace {

using Slice = size::Offset<uint8_t>::Slice;

std::span<const uint8_t> bytes(const page::Page& p, const Slice& s) { return s.slice(p.base()); }

bool bytesEql(const page::Page& a, const Slice& sa, const page::Page& b, const Slice& sb) {
  if (sa.len != sb.len) return false;
  if (sa.len == 0) return true;
  return std::memcmp(sa.offset.ptr(a.base()), sb.offset.ptr(b.base()), sa.len) == 0;
}

// Copies s's bytes from src into dst's string allocator.
Result<Slice> dupeBytes(const page::Page& src, const Slice& s, page::Page& dst) {
  // Empty text takes no chunks, since the chunk search asserts on a zero count; freeBytes skips it
  // likewise.
  if (s.len == 0) return Slice{};
  std::span<uint8_t> run = BRIVANT_TRY(dst.string_alloc.alloc<uint8_t>(dst.base(), s.len));
  std::memcpy(run.data(), s.offset.ptr(src.base()), s.len);
  return Slice{.len = s.len, .offset = size::getOffset(dst.base(), run.data())};
}

void freeBytes(page::Page& p, const Slice& s) {
  if (s.len == 0) return;
  p.string_alloc.free(p.base(), std::span<uint8_t>(s.offset.ptr(p.base()), s.len));
}

}  // namespace

PageEntry PageEntry::makeImplicit(uint32_t number, Slice uri) {
  PageEntry e;
  e.id.implicit = number;
  e.id_kind = IdKind::implicit;
  e.uri = uri;
  return e;
}

PageEntry PageEntry::makeExplicit(Slice id, Slice uri) {
  PageEntry e;
  e.id.explicit_ = id;
  e.id_kind = IdKind::explicit_;
  e.uri = uri;
  return e;
}

Result<PageEntry> PageEntry::dupe(const page::Page& src, page::Page& dst) const {
  // On the same page the copy shares its bytes with the original, so only one of the two may be
  // freed.
  if (&src == &dst) return *this;
  PageEntry out = *this;
  out.uri = BRIVANT_TRY(dupeBytes(src, uri, dst));
  if (id_kind == IdKind::explicit_) {
    Result<Slice> id_copy = dupeBytes(src, id.explicit_, dst);
    if (!id_copy) {
      // Gives back the URI just copied, so a failed dupe leaves no chunks taken in dst.
      freeBytes(dst, out.uri);
      return fail(id_copy.error());
    }
    out.id.explicit_ = *id_copy;
  }
  return out;
}

void PageEntry::free(page::Page& page) const {
  freeBytes(page, uri);
  if (id_kind == IdKind::explicit_) freeBytes(page, id.explicit_);
}

// Hashes text, not offsets, so equal entries on different pages get the same value. The lengths
// keep the fields apart: id "ab" with URI "c" feeds in different bytes from "a" with "bc".
uint64_t PageEntry::hash(const page::Page& page) const {
  lib::Wyhash h(0);
  const uint8_t kind = static_cast<uint8_t>(id_kind);
  h.update(&kind, 1);
  if (id_kind == IdKind::implicit) {
    const uint32_t n = id.implicit;
    h.update(&n, 4);
  } else {
    h.update(bytes(page, id.explicit_));
    const uint64_t len = id.explicit_.len;
    h.update(&len, 8);
  }
  h.update(bytes(page, uri));
  const uint64_t len = uri.len;
  h.update(&len, 8);
  return h.final();
}

bool PageEntry::eql(const page::Page& page, const PageEntry& other,
                    const page::Page& other_page) const {
  if (id_kind != other.id_kind) return false;
  if (id_kind == IdKind::implicit) {
    if (id.implicit != other.id.implicit) return false;
  } else if (!bytesEql(page, id.explicit_, other_page, other.id.explicit_)) {
    return false;
  }
  return bytesEql(page, uri, other_page, other.uri);
}

uint64_t SetContext::hash(const PageEntry& e) const { return e.hash(src ? *src : *page); }

// stored is read from page, where the set keeps its text; e may still have its text in src.
bool SetContext::eql(const PageEntry& stored, const PageEntry& e) const {
  return stored.eql(*page, e, src ? *src : *page);
}

void SetContext::deleted(const PageEntry& stored) const { stored.free(*page); }

void SetContext::freeValue(const PageEntry& e) const {
  // A value from another page owns nothing here.
  if (src == nullptr) e.free(*page);
}

void Hyperlink::deinit(lib::allocator::Allocator alloc) {
  if (!uri.empty()) alloc.free(uri);
  if (id_kind == IdKind::explicit_ && !explicit_id.empty()) alloc.free(explicit_id);
  // Emptied so that a second call frees nothing.
  uri = {};
  explicit_id = {};
}

}  // namespace brivant::terminal::hyperlink
