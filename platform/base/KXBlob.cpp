/*
 * Stores blob content as a list of shared byte pieces, optionally with one saved state for
 * rollback and a zlib-compressed form. Reads get their state from Active and content changes go
 * through BeginChange; both expand compressed data first, so the piece code sees plain bytes.
 * Saving a state copies only the piece pointers, and Own then copies a shared piece just before it
 * is altered. Compressed data is a header with a signature and the plain size, followed by a zlib
 * stream, and Inflate checks all of it.
 */
#include "base/KXBlob.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

namespace {
using Pieces = std::vector<std::shared_ptr<TBytes>>;

// Calls fn(piece, offset in piece, offset in range, length) for every piece that
// overlaps the content range [position, position + count).
template <class P, class Fn>
void ForRange(P& pieces, size_t position, size_t count, Fn fn) {
  size_t start = 0;
  for (auto& piece : pieces) {
    size_t end = start + piece->size();
    if (end > position && start < position + count) {
      size_t from = std::max(position, start);
      size_t to = std::min(position + count, end);
      // With two pieces of 4 bytes, the range at position 3 with count 3 gives the calls (3, 0, 1)
      // and (0, 1, 2).
      fn(piece, from - start, from - position, to - from);
    }
    start = end;
    if (start >= position + count) break;
  }
}

// A piece about to be changed is copied first when a saved state shares it.
TBytes& Own(std::shared_ptr<TBytes>& piece) {
  // Writing through a shared pointer would change the saved state too. A piece with a single owner
  // is edited in place.
  if (piece.use_count() > 1) piece = std::make_shared<TBytes>(*piece);
  return *piece;
}

void CheckRange(size_t position, size_t count) {
  // Guarantees that position + count cannot wrap in the range arithmetic that follows.
  if (position > SIZE_MAX - count)
    throw EArgumentException(Format(u"Blob range %u+%u is out of bounds", {position, count}));
}
}  // namespace

// ---------------------------------------------------------------------------
// TBlob

const TBlobState& TBlob::Active() const {
  // While the rollback view is on, reads see the saved state, or the current one if nothing has
  // been saved. Expansion rewrites the chosen state itself, so a compressed blob is inflated on
  // its first read and not again on the next.
  TBlobState& state = useRollback_ && saved_ ? *saved_ : state_;
  Expand(state);
  return state;
}

// Must come before any edit of the content, and callers must use the state it returns. The order
// matters: expanding first lets the saved copy share plain pieces, and saving before Modified is
// set keeps the earlier flag for Rollback.
TBlobState& TBlob::BeginChange() {
  if (useRollback_) throw EBlobError(u"Cannot change a blob while its saved state is being read");
  Expand(state_);
  if (trackChanges_) {
    // Only the first change saves; later ones leave that copy alone, so Rollback goes back to
    // before the whole series.
    if (rollbackEnabled_ && !saved_) saved_ = state_;
    state_.Modified = true;
  }
  return state_;
}

void TBlob::AppendTo(TBlobState& state, const uint8_t* source, size_t count) const {
  while (count > 0) {
    if (state.Pieces.empty() || state.Pieces.back()->size() >= pieceSize_) {
      state.Pieces.push_back(std::make_shared<TBytes>());
      state.Pieces.back()->reserve(std::min(count, pieceSize_));
    }
    // Appending also alters a piece, so a last piece shared with the saved state is copied before
    // it grows.
    TBytes& last = Own(state.Pieces.back());
    // Tops up the last piece first: with a piece size of 10 and 7 bytes in it, 8 new bytes are
    // split into 3 and a new piece of 5.
    size_t n = std::min(count, pieceSize_ - last.size());
    // A null source appends zeros, which Write uses to fill a gap.
    if (source) {
      last.insert(last.end(), source, source + n);
      source += n;
    } else {
      last.resize(last.size() + n);
    }
    state.Size += n;
    count -= n;
  }
}

size_t TBlob::Read(size_t position, size_t count, void* dest) const {
  const TBlobState& state = Active();
  if (position >= state.Size || count == 0) return 0;
  count = std::min(count, state.Size - position);
  RTL_ASSERT(dest, u"KXBlob");
  auto* out = static_cast<uint8_t*>(dest);
  ForRange(state.Pieces, position, count,
           [&](const std::shared_ptr<TBytes>& piece, size_t at, size_t to, size_t n) {
             std::memcpy(out + to, piece->data() + at, n);
           });
  return count;
}

void TBlob::Write(size_t position, size_t count, const void* source) {
  CheckRange(position, count);
  if (count == 0) return;
  RTL_ASSERT(source, u"KXBlob");
  TBlobState& state = BeginChange();
  // Writing at position 8 of a 5-byte blob first adds 3 zero bytes. This also makes sure that
  // state.Size - position below does not go under zero.
  if (position > state.Size) AppendTo(state, nullptr, position - state.Size);
  auto* in = static_cast<const uint8_t*>(source);
  // The part over existing content is overwritten and the rest appended: 4 bytes at position 3 of
  // a 5-byte blob are 2 and 2.
  size_t inside = std::min(count, state.Size - position);
  ForRange(state.Pieces, position, inside,
           [&](std::shared_ptr<TBytes>& piece, size_t at, size_t from, size_t n) {
             std::memcpy(Own(piece).data() + at, in + from, n);
           });
  AppendTo(state, in + inside, count - inside);
}

void TBlob::Truncate(size_t newSize) {
  // Only shrinks. A larger or equal size returns before BeginChange, so nothing is saved or marked
  // as modified.
  if (newSize >= Size()) return;
  TBlobState& state = BeginChange();
  size_t start = 0;
  size_t keep = 0;
  for (; keep < state.Pieces.size() && start < newSize; ++keep) {
    size_t end = start + state.Pieces[keep]->size();
    // Cutting three 4-byte pieces to 6 bytes keeps the first, shortens the second to 2 and drops
    // the third. Dropped pieces live on if the saved state holds them.
    if (end > newSize) Own(state.Pieces[keep]).resize(newSize - start);
    start = end;
  }
  state.Pieces.resize(keep);
  state.Size = newSize;
}

void TBlob::Clear() {
  // Clearing an empty blob is no change. While the saved state is being read the call goes on, so
  // that BeginChange raises its error.
  if (state_.Size == 0 && !useRollback_) return;
  Replace({});
}

void TBlob::Replace(TBytes bytes) {
  TBlobState& state = BeginChange();
  state.Pieces.clear();
  state.Size = 0;
  AppendTo(state, bytes.data(), bytes.size());
}

TBytes TBlob::AsBytes() const {
  const TBlobState& state = Active();
  TBytes out;
  out.reserve(state.Size);
  for (const auto& piece : state.Pieces) out.insert(out.end(), piece->begin(), piece->end());
  return out;
}

// The bytes are copied before the old pieces are released, so the span may point into this blob's
// own plain content.
void TBlob::SetAsBytes(std::span<const uint8_t> bytes) { Replace(TBytes(bytes.begin(), bytes.end())); }

AnsiString TBlob::AsString() const {
  TBytes b = AsBytes();
  return AnsiString(std::string(b.begin(), b.end()));
}

void TBlob::SetAsString(const AnsiString& text) {
  Replace(TBytes(text.Bytes.begin(), text.Bytes.end()));
}

String TBlob::AsWideString() const {
  TBytes b = AsBytes();
  String out;
  if (!isUnicode_) return String(b.begin(), b.end());
  out.resize(b.size() / 2);
  // Two bytes per character, low byte first: 41 00 becomes U+0041.
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(b[2 * i] | b[2 * i + 1] << 8);
  return out;
}

void TBlob::SetAsWideString(std::u16string_view text) {
  TBytes b;
  b.reserve(text.size() * (isUnicode_ ? 2 : 1));
  for (char16_t c : text) {
    if (isUnicode_) {
      b.push_back(uint8_t(c));
      b.push_back(uint8_t(c >> 8));
    } else if (c > 0xFF) {
      // Raised while the new bytes are still in a local buffer, so the blob keeps its old content.
      throw EConvertError(Format(u"Character U+%.4X cannot be stored in an 8-bit blob", {unsigned(c)}));
    } else {
      b.push_back(uint8_t(c));
    }
  }
  Replace(std::move(b));
}

// Puts a CR before each LF that does not already follow one: "a\nb\r\n" becomes "a\r\nb\r\n". In a
// Unicode blob whole 16-bit units are compared, so a byte 0x0A inside another character is not
// taken for a line feed.
void TBlob::AddCR() {
  const size_t width = isUnicode_ ? 2 : 1;
  TBytes in = AsBytes();
  TBytes out;
  out.reserve(in.size() + in.size() / 8);
  auto unit = [&](size_t i) { return width == 1 ? in[i] : unsigned(in[i] | in[i + 1] << 8); };
  bool afterCR = false;
  size_t i = 0;
  for (; i + width <= in.size(); i += width) {
    unsigned c = unit(i);
    if (c == '\n' && !afterCR) {
      out.push_back('\r');
      if (width == 2) out.push_back(0);
    }
    afterCR = c == '\r';
    out.insert(out.end(), in.begin() + i, in.begin() + i + width);
  }
  // Carries over the odd last byte of a Unicode blob, which forms no whole unit.
  out.insert(out.end(), in.begin() + i, in.end());
  // The size differs exactly when a CR was added, so text that needs none is not marked as
  // modified.
  if (out.size() != in.size()) Replace(std::move(out));
}

std::span<const uint8_t> TBlob::Piece(size_t index) const {
  const TBlobState& state = Active();
  // The index is clamped because the error routine takes an int.
  if (index >= state.Pieces.size()) KXListIndexError(int(std::min<size_t>(index, INT_MAX)));
  return *state.Pieces[index];
}

void TBlob::SetRollbackEnabled(bool value) {
  rollbackEnabled_ = value;
  // Switching rollback off gives up the saved state, so a later Rollback does nothing until a new
  // one has been saved.
  if (!value) saved_.reset();
}

void TBlob::Rollback() {
  if (!saved_) return;
  // Brings back content, size and flags together. Dropping the saved state afterwards lets the
  // next tracked change save afresh.
  state_ = std::move(*saved_);
  saved_.reset();
}

// ---------------------------------------------------------------------------
// TCompressedBlob

namespace {
constexpr uint8_t kSignature[4] = {'K', 'X', 'Z', 0x01};
constexpr size_t kChunk = 65536;

[[noreturn]] void Corrupt(const String& why) {
  throw EBlobError(u"Compressed blob data is invalid: " + why);
}

void CheckZ(int rc, const z_stream& zs) {
  if (rc == Z_MEM_ERROR) throw EOutOfMemory(u"Out of memory in zlib");
  if (rc == Z_NEED_DICT) Corrupt(u"the zlib stream needs a preset dictionary");
  // Z_BUF_ERROR only says that no progress was possible, so it is left for RunZ to judge.
  if (rc < 0 && rc != Z_BUF_ERROR)
    Corrupt(AsciiToString(zs.msg ? zs.msg : "zlib error ") + (zs.msg ? u"" : IntToStr(rc)));
}

// Runs zlib over a list of input spans, handing each output chunk to sink.
// deflating: flush at the end; inflating: stop at the stream's end.
template <class Step, class Sink>
void RunZ(z_stream& zs, const std::vector<std::span<const uint8_t>>& input, Step step, Sink sink,
          bool inflating) {
  uint8_t out[kChunk];
  size_t next = 0;
  std::span<const uint8_t> rest;
  for (;;) {
    // Steps over empty spans and feeds very long ones in parts, since avail_in is narrower than
    // size_t.
    while (zs.avail_in == 0 && (!rest.empty() || next < input.size())) {
      if (rest.empty()) rest = input[next++];
      size_t n = std::min<size_t>(rest.size(), UINT_MAX);
      zs.next_in = const_cast<Bytef*>(rest.data());
      zs.avail_in = static_cast<uInt>(n);
      rest = rest.subspan(n);
    }
    // True once zlib has consumed all the input, so when deflating Z_FINISH comes in passes
    // without new input, repeated until the stream end is reported.
    bool last = zs.avail_in == 0 && rest.empty() && next == input.size();
    zs.next_out = out;
    zs.avail_out = kChunk;
    // Inflating never asks to finish: zlib then reports a full output buffer as an error.
    int rc = step(&zs, last && !inflating ? Z_FINISH : Z_NO_FLUSH);
    CheckZ(rc, zs);
    sink(std::span<const uint8_t>(out, kChunk - zs.avail_out));
    if (rc == Z_STREAM_END) return;
    // No input is left and inflate cannot go on, so the stream was cut short. Without this test
    // the loop would not end.
    if (inflating && last && rc == Z_BUF_ERROR) Corrupt(u"the zlib stream ends too early");
  }
}

// Ties zlib's internal state to a scope, so it is released also when RunZ or a sink throws.
struct ZStream {
  z_stream zs{};
  bool inflating;
  explicit ZStream(bool inflate) : inflating(inflate) {
    int rc = inflate ? inflateInit(&zs) : deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    CheckZ(rc, zs);
  }
  ~ZStream() { inflating ? inflateEnd(&zs) : deflateEnd(&zs); }
};

std::vector<std::span<const uint8_t>> Spans(const Pieces& pieces) {
  std::vector<std::span<const uint8_t>> spans;
  for (const auto& piece : pieces) spans.emplace_back(*piece);
  return spans;
}

TBytes Deflate(const TBlobState& state) {
  TBytes out(kSignature, kSignature + 4);
  // The plain size follows the signature as 8 bytes, lowest first: 300 is stored as 2C 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(state.Size) >> (8 * i)));
  ZStream z(false);
  RunZ(z.zs, Spans(state.Pieces), deflate,
       [&](std::span<const uint8_t> chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); },
       false);
  return out;
}

// Inflates the compressed form, checking all of it; sink gets the plain content.
// Answers the plain size.
size_t Inflate(const std::vector<std::span<const uint8_t>>& data,
               const std::function<void(std::span<const uint8_t>)>& sink) {
  TBytes header;
  // The header may be spread over several spans; once it is full, n is 0 and the rest add nothing.
  for (auto span : data) {
    size_t n = std::min(span.size(), TCompressedBlob::kHeaderSize - header.size());
    header.insert(header.end(), span.begin(), span.begin() + n);
  }
  if (header.size() < TCompressedBlob::kHeaderSize) Corrupt(u"it is shorter than its header");
  if (!std::equal(kSignature, kSignature + 4, header.begin())) Corrupt(u"its signature is wrong");
  uint64_t declared = 0;
  for (int i = 11; i >= 4; --i) declared = declared << 8 | header[i];

  std::vector<std::span<const uint8_t>> body;
  size_t skip = TCompressedBlob::kHeaderSize;
  uint64_t bodySize = 0;
  for (auto span : data) {
    // Skips the header across span borders: with spans of 5 and 20 bytes and 12 to skip, the first
    // is dropped and the second gives its last 13.
    size_t n = std::min(skip, span.size());
    skip -= n;
    if (span.size() > n) body.push_back(span.subspan(n));
    bodySize += span.size() - n;
  }
  ZStream z(true);
  uint64_t total = 0;
  RunZ(z.zs, body, inflate,
       [&](std::span<const uint8_t> chunk) {
         total += chunk.size();
         // Checked before the chunk is passed on, so the sink does not receive more than the
         // declared size however far the stream would expand.
         if (total > declared)
           Corrupt(Format(u"it inflates beyond the %u bytes its header declares", {declared}));
         sink(chunk);
       },
       true);
  // zlib stops at the end of its stream, so a smaller count of consumed bytes means that something
  // was appended.
  if (z.zs.total_in != bodySize) Corrupt(u"bytes follow the end of the zlib stream");
  if (total != declared)
    Corrupt(Format(u"it inflates to %u bytes, its header declares %u", {total, declared}));
  return static_cast<size_t>(total);
}
}  // namespace

size_t TCompressedBlob::CompressedSize() const {
  // Summed over the pieces because Size stays the plain size while the blob is compressed.
  size_t n = 0;
  for (const auto& piece : state_.Pieces) n += piece->size();
  return n;
}

void TCompressedBlob::Compress() {
  if (state_.Compressed || state_.Size == 0) return;
  TBytes packed = Deflate(state_);
  // The packed form, header included, must be smaller than the plain one; otherwise the blob stays
  // as it is.
  if (packed.size() >= state_.Size) return;
  // The content stays the same, so this bypasses BeginChange and neither saves a state nor sets
  // Modified. The piece list is replaced rather than edited, which leaves a saved state untouched.
  state_.Pieces = {std::make_shared<TBytes>(std::move(packed))};
  state_.Compressed = true;
}

TBytes TCompressedBlob::CompressedBytes() const {
  // A plain blob is packed for this call only and stays plain, even where Compress would find no
  // gain.
  if (!state_.Compressed) return Deflate(state_);
  TBytes out;
  for (const auto& piece : state_.Pieces) out.insert(out.end(), piece->begin(), piece->end());
  return out;
}

void TCompressedBlob::SetCompressedBytes(std::span<const uint8_t> data) {
  // A trial run that discards the output: it checks the data and finds the plain size before
  // BeginChange, so invalid data leaves the blob unchanged.
  size_t size = Inflate({data}, [](std::span<const uint8_t>) {});
  TBlobState& state = BeginChange();
  state.Pieces = {std::make_shared<TBytes>(data.begin(), data.end())};
  state.Size = size;
  state.Compressed = true;
}

// Inflates into a separate state and moves it in at the end, so an error on the way leaves the
// compressed one intact. AppendTo cuts the output into normal pieces and counts the size; Modified
// is carried over because expanding is not a change.
void TCompressedBlob::Expand(TBlobState& state) const {
  if (!state.Compressed) return;
  TBlobState plain;
  plain.Modified = state.Modified;
  Inflate(Spans(state.Pieces),
          [&](std::span<const uint8_t> chunk) { AppendTo(plain, chunk.data(), chunk.size()); });
  state = std::move(plain);
}
