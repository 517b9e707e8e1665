#include "piece_masker.h"

namespace veldmask {

namespace {

// Bytes of masked text kept before the unmasked rest: enough for the
// matcher to tell whether the rest begins inside a word or an address.
constexpr size_t kContext = 64;

}  // namespace

void PieceMasker::Feed(std::string_view piece, std::string& out) {
  size_t searched = pending_.size();
  // Room for a whole piece at once: grown step by step, the text would be
  // copied again at each step.
  if (pending_.capacity() < searched + piece.size()) {
    pending_.reserve(searched + piece.size() + 2 * kLongestItem);
  }
  pending_.append(piece.data(), piece.size());
  // No item spans a line end: everything up to the last one is final.
  size_t lineEnd = pending_.rfind('\n');
  if (lineEnd != std::string::npos && lineEnd >= searched) {
    MaskUntil(lineEnd + 1, out);
  } else if (pending_.size() > kept_ + 2 * kLongestItem) {
    // A long stretch without line ends: everything that can no longer be
    // the start of an item that reaches past what has come so far.
    MaskUntil(pending_.size() - kLongestItem, out);
  }
}

void PieceMasker::Finish(std::string& out) {
  MaskUntil(pending_.size(), out);
  pending_.clear();
  kept_ = 0;
}

void PieceMasker::MaskUntil(size_t until, std::string& out) {
  size_t end = masker_.MaskPart(pending_, kept_, until, tokens_, out, counts_, replaced_);
  size_t keep = std::min(end, kContext);
  pending_.erase(0, end - keep);
  kept_ = keep;
}

}  // namespace veldmask
