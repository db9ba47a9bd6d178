/*
 * Implements the shared stream operations on top of Read, Write and Seek, and supplies those three
 * for a memory block and a POSIX file descriptor. Read and Write report how many bytes they moved,
 * while ReadBuffer and WriteBuffer turn a short count into an exception; CopyFrom and the memory
 * stream's load and save go through the latter. Each stream has one position that reading and
 * writing share. The file stream opens its descriptor in the constructor and closes it in the
 * destructor.
 */
#include "rtl/RtlStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void InvalidPosition() { throw EStreamError(u"Invalid stream position"); }

String ErrnoText(int error) { return Utf8ToString(std::strerror(error)); }

}  // namespace

// ---- TStream ----

int64_t TStream::Size() {
  // Measures by seeking to the end and then back, so it needs a seekable stream and moves the
  // position for a moment.
  int64_t position = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError(u"Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means the whole source from its start; other counts copy from its current
  // position.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  uint8_t chunk[65536];
  for (int64_t left = count; left > 0;) {
    // 150000 bytes go as 65536, 65536 and 18928.
    int64_t n = std::min<int64_t>(left, sizeof chunk);
    source.ReadBuffer(chunk, n);
    WriteBuffer(chunk, n);
    left -= n;
  }
  return count;
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // Seek allows positions beyond the end, where this difference is negative and the read returns
  // 0.
  int64_t n = std::min<int64_t>(count, Size() - position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Grows the block up to the end of the write, including any gap left by a seek beyond the old
  // end.
  if (position_ + count > Size()) data_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  // base is not negative, so -base cannot overflow, and the test rejects a negative target before
  // the addition.
  if (offset < -base) InvalidPosition();
  position_ = base + offset;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) InvalidPosition();
  data_.resize(static_cast<size_t>(size));
  position_ = std::min(position_, size);
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  // Reads into a separate block first, so a failing source leaves the present contents in place.
  TBytes bytes(static_cast<size_t>(source.Size()));
  source.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  data_ = std::move(bytes);
  position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& stream) const {
  stream.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

// ---- TStringStream ----

TStringStream::TStringStream(const String& text) {
  std::string utf8 = StringToUtf8(text);
  data_.assign(utf8.begin(), utf8.end());
}

String TStringStream::DataString() const {
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size()));
}

// ---- TFileStream ----

TFileStream::TFileStream(const String& fileName, uint16_t mode) : fileName_(fileName) {
  std::string path = StringToUtf8(fileName);
  // Compares with the full mask, so a mode sharing just some bits of fmCreate does not count as
  // creating.
  const bool create = (mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  // Creating opens for reading and writing whatever the low bits say. Otherwise those two bits
  // select the access and the value 3 is refused.
  switch (create ? fmOpenReadWrite : mode & 3) {
    case fmOpenRead:
      flags |= O_RDONLY;
      break;
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      throw EFOpenError(u"Cannot open file \"" + fileName + u"\". Invalid file open mode");
  }
  if (create) flags |= O_CREAT | O_TRUNC;
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const char16_t* what = create ? u"Cannot create file \"" : u"Cannot open file \"";
    throw EFOpenError(what + fileName + u"\". " + ErrnoText(errno));
  }
  struct stat st {};
  // A directory can be opened for reading, so it is detected here. The descriptor is closed by
  // hand because the destructor does not run when the constructor throws.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError(u"Cannot open file \"" + fileName + u"\". " + ErrnoText(EISDIR));
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TFileStream::Fail(const char16_t* what) const {
  // Takes the reason from errno, so callers must come here before another system call can change
  // it.
  throw EStreamError(what + fileName_ + u"\". " + ErrnoText(errno));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  // read may return less than asked, so it is repeated; a result below count therefore means the
  // end of the file.
  while (done < count) {
    ssize_t n = ::read(fd_, static_cast<uint8_t*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(u"Cannot read file \"");
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const uint8_t*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(u"Cannot write file \"");
    // A partial write continues with the remaining bytes.
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    // lseek reports a target before the start of the file as EINVAL, which becomes the same error
    // the memory stream raises.
    if (errno == EINVAL) InvalidPosition();
    Fail(u"Cannot seek file \"");
  }
  return position;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) InvalidPosition();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail(u"Cannot resize file \"");
  // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back to it.
  if (Position() > size) SetPosition(size);
}
