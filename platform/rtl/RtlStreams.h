// Byte streams of the host RTL: TStream with its buffer helpers, memory,
// byte-array, string and file streams. Stands in for the host's classes unit.
#pragma once

#include <cstdint>

#include "rtl/RtlComponent.h"

RTL_EXCEPTION(EWriteError, EStreamError);

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Copy up to Count bytes; return how many were moved (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. A position before the start raises EStreamError.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // Exactly Count bytes or EReadError "Stream read error" / EWriteError
  // "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies Count bytes from Source's position (Count 0: all of Source from its
  // start); returns the number copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Bytes in memory; writing past the end grows the stream (a gap reads as zeros).
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  void Clear();
  // Replaces the content with all of Source (read from its start); position 0.
  void LoadFromStream(TStream& source);
  // Writes the whole content to Stream.
  void SaveToStream(TStream& stream) const;

 protected:
  TBytes data_;

 private:
  int64_t position_ = 0;
};

// A memory stream over a byte array; Bytes() is exactly the stream's content.
class TBytesStream : public TMemoryStream {
 public:
  explicit TBytesStream(TBytes bytes = {}) { data_ = std::move(bytes); }
  const TBytes& Bytes() const { return data_; }
};

// Text in the host's default encoding on Linux, UTF-8.
class TStringStream : public TBytesStream {
 public:
  explicit TStringStream(const String& text = String());
  String DataString() const;
};

// Open modes: fmCreate creates or truncates the file and opens it for reading
// and writing; the others open an existing file.
enum : uint16_t { fmOpenRead = 0x0000, fmOpenWrite = 0x0001, fmOpenReadWrite = 0x0002, fmCreate = 0xFF00 };

// A file on disk. A file that cannot be opened raises EFOpenError
// "Cannot open file "<name>". <reason>" (fmCreate: "Cannot create file ...").
class TFileStream : public TStream {
 public:
  TFileStream(const String& fileName, uint16_t mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  const String& FileName() const { return fileName_; }

 private:
  [[noreturn]] void Fail(const char16_t* what) const;

  String fileName_;
  int fd_ = -1;
};
