// Blobs of the base data-access framework's core layer: the value of a large
// column or parameter (binary data, 8-bit text or UTF-16 text) held as a list of
// pieces, with rollback of an edit and change tracking; and its zlib-compressed
// variant. Stands in for the framework's blob classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/KXValues.h"
#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// Misuse of a blob, and compressed data that cannot be inflated.
RTL_EXCEPTION(EBlobError, Exception);

// The contents of a blob: pieces shared copy-on-write with a saved state.
struct TBlobState {
  std::vector<std::shared_ptr<TBytes>> Pieces;
  size_t Size = 0;          // bytes of content, whatever form the pieces hold
  bool Compressed = false;  // the pieces hold the compressed form (TCompressedBlob)
  bool Modified = false;
};

// A blob is a shared object: records and parameters hold references to it.
//
// Content is bytes: binary data, 8-bit text (code page known to the caller) or,
// when IsUnicode, UTF-16LE text. Reads past the end return fewer bytes; a write
// past the end fills the gap with zeros. An empty blob is null.
//
// Rollback: with rollback enabled, the first change after a Commit (or after
// creation) saves the state it starts from; Rollback restores that state
// (content and Modified), Commit forgets it. CanRollback tells whether a saved
// state exists, i.e. whether the blob was changed since. While UseRollback is on,
// readers see the saved state (the old value) and writing fails.
//
// Change tracking: a change sets Modified and saves the rollback state; with
// TrackChanges off (while a fetched value is filled in) changes do neither.
class TBlob : public TSharedObject {
 public:
  explicit TBlob(bool isUnicode = false) : isUnicode_(isUnicode) {}

  size_t Size() const { return Active().Size; }
  bool IsNull() const { return Size() == 0; }
  bool IsUnicode() const { return isUnicode_; }
  void SetIsUnicode(bool value) { isUnicode_ = value; }

  // Copies up to count bytes from position on; answers how many were copied.
  size_t Read(size_t position, size_t count, void* dest) const;
  void Write(size_t position, size_t count, const void* source);
  // Cuts the content to newSize bytes; a larger size changes nothing.
  void Truncate(size_t newSize);
  void Clear();

  TBytes AsBytes() const;
  void SetAsBytes(std::span<const uint8_t> bytes);
  // The bytes as they are, as 8-bit text (no code page conversion).
  AnsiString AsString() const;
  void SetAsString(const AnsiString& text);
  // The text as UTF-16: a Unicode blob's content (an odd last byte is no code
  // unit and is left out); an 8-bit blob's bytes mapped one to one onto
  // U+0000..U+00FF. Callers with a code page convert AsBytes themselves.
  String AsWideString() const;
  // Stores UTF-16LE in a Unicode blob; in an 8-bit blob each character as one
  // byte, and a character above U+00FF raises EConvertError, blob unchanged.
  void SetAsWideString(std::u16string_view text);

  // Puts a carriage return before every line feed that has none (end-of-line
  // conversion of memo text); a change like any other.
  void AddCR();

  // Pieces as readers see them, for walking the content piece after piece.
  size_t PieceCount() const { return Active().Pieces.size(); }
  std::span<const uint8_t> Piece(size_t index) const;
  // Largest piece that appending creates; default 64 KiB; at least 1.
  size_t PieceSize() const { return pieceSize_; }
  void SetPieceSize(size_t value) { pieceSize_ = value ? value : 1; }

  bool RollbackEnabled() const { return rollbackEnabled_; }
  void SetRollbackEnabled(bool value);  // turning it off forgets the saved state
  bool CanRollback() const { return saved_.has_value(); }
  void Rollback();
  void Commit() { saved_.reset(); }
  bool UseRollback() const { return useRollback_; }
  void SetUseRollback(bool value) { useRollback_ = value; }

  bool TrackChanges() const { return trackChanges_; }
  void SetTrackChanges(bool value) { trackChanges_ = value; }
  bool Modified() const { return state_.Modified; }
  void SetModified(bool value) { state_.Modified = value; }

 protected:
  // Turns a state's pieces into plain content; a compressed blob inflates here.
  virtual void Expand(TBlobState&) const {}
  // The state to change, saved first for rollback when that applies.
  TBlobState& BeginChange();
  void AppendTo(TBlobState& state, const uint8_t* source, size_t count) const;

  // Reading may change the representation (a compressed state inflates), never
  // the content; hence mutable.
  mutable TBlobState state_;
  mutable std::optional<TBlobState> saved_;

 private:
  const TBlobState& Active() const;
  void Replace(TBytes bytes);

  bool isUnicode_;
  bool rollbackEnabled_ = false;
  bool useRollback_ = false;
  bool trackChanges_ = true;
  size_t pieceSize_ = 65536;
};

// A blob whose content can be kept deflated. Readers see the plain content as
// with any blob: the first read or change of a compressed state inflates it.
// Compress deflates the current content (a change of form, not of content: it
// neither saves a rollback state nor sets Modified); content that does not get
// smaller stays plain.
//
// Compressed form, as CompressedBytes gives and SetCompressedBytes takes it:
//   bytes 0..3   signature 'K' 'X' 'Z' 0x01
//   bytes 4..11  size of the plain content, unsigned 64-bit little-endian
//   bytes 12..   one zlib stream (RFC 1950: deflate with zlib header and Adler-32)
// Nothing may follow the stream. Data that breaks any of this raises EBlobError.
class TCompressedBlob : public TBlob {
 public:
  static constexpr size_t kHeaderSize = 12;

  using TBlob::TBlob;

  bool Compressed() const { return state_.Compressed; }
  // Bytes the current content occupies in its present form.
  size_t CompressedSize() const;
  void Compress();
  TBytes CompressedBytes() const;
  // Checks the data completely, then keeps it as the (compressed) content.
  void SetCompressedBytes(std::span<const uint8_t> data);

 protected:
  void Expand(TBlobState& state) const override;
};
