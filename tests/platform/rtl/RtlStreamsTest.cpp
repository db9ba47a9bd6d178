/*
 * Exercises the memory, byte, string and file streams: positions, sizes, copying and errors. Read
 * may return fewer bytes than asked, while ReadBuffer throws when it cannot fill the request. The
 * file test reuses one file through successive blocks, each closing its stream before the next
 * opens it.
 */
#include "rtl/RtlStreams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string TempDir() {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/rtlstreamsXXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

}  // namespace

TEST(TMemoryStream, SeekReadWriteAndErrors) {
  TMemoryStream s;
  s.WriteBuffer("abcdef", 6);
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(s.Seek(-2, soEnd), 4);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(s.Read(buf, 8), 0);
  s.SetPosition(8);  // past the end: a write fills the gap with zeros
  s.WriteBuffer("z", 1);
  EXPECT_EQ(TBytes(s.Memory(), s.Memory() + s.Size()), (TBytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 'z'}));
  s.SetPosition(7);
  // Position 7 of 9 leaves two bytes, one short of the request.
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s.Seek(-1, soBeginning), EStreamError);
  EXPECT_THROW(s.Seek(-10, soEnd), EStreamError);
  s.SetSize(3);
  // Shrinking pulls a position past the new end back to it.
  EXPECT_EQ(s.Position(), 3);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
}

TEST(TMemoryStream, CopyFromAndByteAndStringStreams) {
  TBytesStream source(TBytes{1, 2, 3, 4, 5});
  source.SetPosition(3);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 5);  // 0: the whole source from its start
  source.SetPosition(1);
  EXPECT_EQ(target.CopyFrom(source, 2), 2);
  // Two bytes are left after position 3; the failed copy must add nothing to the target, as the
  // seven bytes below show.
  EXPECT_THROW(target.CopyFrom(source, 5), EReadError);
  TBytesStream copy;
  target.SaveToStream(copy);
  EXPECT_EQ(copy.Bytes(), (TBytes{1, 2, 3, 4, 5, 2, 3}));
  TMemoryStream loaded;
  // Saving left copy at its end, so loading has to start from the beginning by itself.
  loaded.LoadFromStream(copy);
  EXPECT_EQ(loaded.Size(), 7);
  EXPECT_EQ(loaded.Position(), 0);

  TStringStream text(u"x\u00e9");
  EXPECT_EQ(text.Bytes(), (TBytes{'x', 0xC3, 0xA9}));
  // Without this move the write could land on the existing text instead of after it.
  text.SetPosition(text.Size());
  text.WriteBuffer("\xe4\xb8\xad", 3);
  EXPECT_EQ(text.DataString(), u"x\u00e9\u4e2d");
}

TEST(TFileStream, ModesAndOpenErrors) {
  const std::string dir = TempDir();
  const String name = Utf8ToString(dir + "/data.bin");
  {
    TFileStream out(name, fmCreate);
    out.WriteBuffer("hello world", 11);
    out.SetSize(5);
    EXPECT_EQ(out.Position(), 5);
  }
  {
    std::ifstream in(dir + "/data.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  }
  {
    TFileStream rw(name, fmOpenReadWrite);
    rw.Seek(0, soEnd);
    rw.WriteBuffer("!", 1);
    EXPECT_EQ(rw.Size(), 6);
  }
  {
    TFileStream in(name, fmOpenRead);
    char buf[16] = {};
    EXPECT_EQ(in.Read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "hello!");
    EXPECT_THROW(in.WriteBuffer("x", 1), EStreamError);
    EXPECT_THROW(in.ReadBuffer(buf, 1), EReadError);
    EXPECT_EQ(in.FileName(), name);
  }
  const String missing = Utf8ToString(dir + "/missing.bin");
  try {
    TFileStream in(missing, fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.ClassName(), u"EFOpenError");
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + missing + u"\". No such file or directory");
  }
  EXPECT_THROW(TFileStream(Utf8ToString(dir + "/no/such/dir"), fmCreate), EFOpenError);
  // POSIX lets a directory be opened for reading, so the stream has to refuse it itself.
  EXPECT_THROW(TFileStream(Utf8ToString(dir), fmOpenRead), EFOpenError);
  ::unlink((dir + "/data.bin").c_str());
  ::rmdir(dir.c_str());
}
