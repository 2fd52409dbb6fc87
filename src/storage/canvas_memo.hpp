#pragma once
// The canvases of the last workspace saved, kept by the SHA-256 of their bytes as the page sent
// them. A save body repeats every canvas each time though one changed: the canvases whose bytes
// are known are neither parsed, checked nor written out again; their compact text is reused.
//
// What a canvas's bytes give (its tree, its checks, its compact text) depends on those bytes
// alone, so one memo serves every workspace. Safe to use from several threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "storage/validator.hpp"

namespace kd::storage {

// The place of each element of "projects" in a save body {"workspace":{…,"projects":[…]},…}:
// [begin, end) byte offsets. Nothing when the body is not of that plain form (a top-level or
// workspace key written with escapes or given twice, "workspace" not an object or "projects" not
// an array, the text ending early); only the structure is followed, nothing is checked.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> canvas_spans(std::string_view body);

// Whether parse_workspace accepts `text`, a stored workspace document, checked canvas by canvas
// where its form allows, so that its whole tree is never built.
bool workspace_text_passes(std::string_view text);

class CanvasMemo {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // A save body read with the known canvases set aside.
  struct Read {
    // The body parsed with each known canvas replaced by a stand-in.
    json::Value args;
    // One entry per element of "projects": the known canvas, or null for one read now.
    std::vector<std::shared_ptr<const KnownCanvas>> known;
    // One entry per element of "projects": a canvas read now that was read and checked alone (its
    // tree already dropped), or null. Set only when none of several canvases is known.
    std::vector<std::shared_ptr<const KnownCanvas>> alone;
    // The SHA-256 of each canvas's bytes: what keep() files it under, so that the body itself is
    // not needed after reading.
    std::vector<Digest> digests;
    // Where each canvas lay in the body.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // `known`, and `alone` where nothing is known, as DocumentParts wants it.
    std::vector<const KnownCanvas*> places() const;
  };

  // Nothing when canvas_spans finds no canvases or the body, with the known canvases set aside,
  // does not parse: the caller then reads the body as a whole, which gives the same tree and
  // its own failure text. When none of several canvases is known (the first save, another
  // workspace), each is read and checked alone and only its compact text is kept, so the whole
  // tree is never built; one that does not read or pass alone stays in the tree, where the
  // whole document's checks give its failure in their order.
  std::optional<Read> read(std::string_view body) const;
  // The same, the compact text of each canvas read alone written over its place in `body` where
  // it fits (spaces after it: the body reads as the same value, every failure at the same
  // offset) and kept as that stretch of the body, not a string of its own.
  std::optional<Read> read(const std::shared_ptr<std::string>& body) const;

  // Keeps the canvases of `read` once its document's text is written around them (their texts
  // do not move again, whether or not the document is then stored): the known ones, the ones
  // read alone and the ones read now (`fresh`, by index, as Repository::save gives them); an
  // entry of `fresh` for a known canvas or one read alone replaces it (the same canvas, described
  // further). Canvases of earlier saves are dropped.
  void keep(const Read& read, std::vector<std::pair<std::size_t, KnownCanvas>> fresh);

  // How many canvases are kept.
  std::size_t size() const;

 private:
  std::optional<Read> read(std::string_view body, const std::shared_ptr<std::string>* owner) const;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Digest, std::shared_ptr<const KnownCanvas>, DigestHash> canvases_;
};

}  // namespace kd::storage
