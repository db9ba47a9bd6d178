/*
 * Tests blob content that is stored in pieces, and its zlib-compressed form. Edits are repeated on
 * a plain byte vector and then compared through every way of reading. Further tests follow the
 * saved state through edit, Rollback and Commit, the narrow and wide text forms, and the
 * compressed container, which is exchanged with python3 through temporary files. Refused input
 * must raise a set exception and leave the earlier content in place.
 */
#include "base/KXBlob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

namespace {
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }

std::string Str(const TBlob& b) { return b.AsString().Bytes; }

void Put(TBlob& b, size_t pos, std::string_view s) { b.Write(pos, s.size(), s.data()); }

// Every read of every range agrees with the model, and the pieces make up the content.
void ExpectContent(const TBlob& blob, const TBytes& model) {
  ASSERT_EQ(blob.Size(), model.size());
  ASSERT_EQ(blob.AsBytes(), model);
  // Reads start as far as one past the end and reach two bytes beyond it, so short and empty
  // results are covered: with 5 bytes, pos 4 and n 3 must return 1.
  for (size_t pos = 0; pos <= model.size() + 1; ++pos)
    for (size_t n = 0; n <= model.size() + 2 - pos; ++n) {
      TBytes got(n, 0xEE);
      size_t want = pos < model.size() ? std::min(n, model.size() - pos) : 0;
      ASSERT_EQ(blob.Read(pos, n, got.data()), want) << pos << "+" << n;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, model.begin() + pos)) << pos << "+" << n;
    }
  TBytes joined;
  for (size_t i = 0; i < blob.PieceCount(); ++i) {
    auto piece = blob.Piece(i);
    EXPECT_LE(piece.size(), blob.PieceSize());
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(joined, model);
}
}  // namespace

// Writes, overwrites across piece boundaries, gaps, truncation and clearing, checked
// against a plain byte vector for several piece sizes.
TEST(TBlob, PiecesAgreeWithModel) {
  for (size_t pieceSize : {1u, 3u, 7u, 65536u}) {
    SCOPED_TRACE(pieceSize);
    TBlob blob;
    blob.SetPieceSize(pieceSize);
    TBytes model;
    // The model sets the rule for writes beyond the end: the bytes in between become zero.
    auto write = [&](size_t pos, std::string_view s) {
      Put(blob, pos, s);
      if (model.size() < pos + s.size()) model.resize(pos + s.size(), 0);
      std::copy(s.begin(), s.end(), model.begin() + pos);
      ExpectContent(blob, model);
    };
    auto truncate = [&](size_t n) {
      blob.Truncate(n);
      if (n < model.size()) model.resize(n);
      ExpectContent(blob, model);
    };
    write(0, "hello");
    write(5, " world, and more");
    write(2, "ABCDEFGHIJ");          // inside, over several pieces
    write(19, "tail that grows");    // overlaps the end
    // The content ends at 34 here, so bytes 34 to 39 become zeros and the new end is 51.
    write(40, "after a gap");        // zero-filled gap
    truncate(45);
    truncate(100);                    // larger: nothing happens
    write(44, "!");
    truncate(21);
    truncate(0);
    EXPECT_TRUE(blob.IsNull());
    write(0, "again");
    blob.Clear();
    model.clear();
    ExpectContent(blob, model);
  }
}

TEST(TBlob, MisuseIsRefused) {
  TBlob blob;
  uint8_t byte = 0;
  // SIZE_MAX + 2 wraps round to 1, so a range check on the plain sum would let this through.
  EXPECT_THROW(blob.Write(SIZE_MAX, 2, &byte), EArgumentException);
  EXPECT_THROW(blob.Write(0, 1, nullptr), EAssertionFailed);
  EXPECT_THROW(blob.Piece(0), EListError);
  EXPECT_TRUE(blob.IsNull());
}

// The state at the start of an edit comes back on Rollback, whatever the edit did to
// shared pieces; Commit keeps the edit; the saved state can be read meanwhile.
TEST(TBlob, RollbackAndCommit) {
  TBlob blob;
  blob.SetPieceSize(4);
  blob.SetRollbackEnabled(true);
  blob.SetTrackChanges(false);  // filling a fetched value is no change
  blob.SetAsString(std::string("original value"));
  blob.SetTrackChanges(true);
  EXPECT_FALSE(blob.CanRollback());
  EXPECT_FALSE(blob.Modified());

  // With pieces of 4 bytes this changes half of the first piece and all of the second, while the
  // saved state must keep both as they were.
  Put(blob, 2, "XYZW12");  // in place, across pieces
  blob.Truncate(10);
  Put(blob, 10, "++");
  EXPECT_TRUE(blob.CanRollback());
  EXPECT_TRUE(blob.Modified());
  EXPECT_EQ(Str(blob), "orXYZW12 v++");

  // Switches reads to the saved state, which cannot be changed: Put and Clear throw until this is
  // switched back. The edit itself stays as it is.
  blob.SetUseRollback(true);
  EXPECT_EQ(Str(blob), "original value");
  EXPECT_EQ(blob.Size(), 14u);
  EXPECT_THROW(Put(blob, 0, "x"), EBlobError);
  EXPECT_THROW(blob.Clear(), EBlobError);
  blob.SetUseRollback(false);
  EXPECT_EQ(Str(blob), "orXYZW12 v++");

  blob.Rollback();
  EXPECT_EQ(Str(blob), "original value");
  EXPECT_FALSE(blob.Modified());
  EXPECT_FALSE(blob.CanRollback());

  // Clear opens a new edit and Commit drops the state saved for it. The blob still counts as
  // modified; only the way back is gone.
  blob.Clear();
  blob.Commit();
  EXPECT_TRUE(blob.IsNull());
  EXPECT_TRUE(blob.Modified());
  EXPECT_FALSE(blob.CanRollback());
  Put(blob, 0, "new");
  blob.Rollback();  // back to the committed state, not the original
  EXPECT_TRUE(blob.IsNull());

  TBlob plain;  // rollback not enabled: changes are tracked, nothing is saved
  Put(plain, 0, "abc");
  EXPECT_TRUE(plain.Modified());
  EXPECT_FALSE(plain.CanRollback());
  plain.Rollback();
  EXPECT_EQ(Str(plain), "abc");
}

TEST(TBlob, TextForms) {
  TBlob wide(true);
  wide.SetAsWideString(u"a\u00e9\U0001F600");
  EXPECT_EQ(wide.AsBytes(), (TBytes{0x61, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(wide.AsWideString(), u"a\u00e9\U0001F600");
  uint8_t odd = 0x41;
  wide.Write(wide.Size(), 1, &odd);  // half a code unit is no character
  EXPECT_EQ(wide.AsWideString(), u"a\u00e9\U0001F600");

  TBlob narrow;
  narrow.SetAsString(std::string("caf\xe9\x80"));
  EXPECT_EQ(narrow.AsBytes(), B("caf\xe9\x80"));
  // Each byte becomes the code point of the same value, so 0x80 is U+0080 and not a Windows-1252
  // euro sign. The way back refuses anything above U+00FF and then leaves the content alone.
  EXPECT_EQ(narrow.AsWideString(), u"caf\u00e9\u0080");
  EXPECT_THROW(narrow.SetAsWideString(u"x\u0100"), EConvertError);
  EXPECT_EQ(Str(narrow), "caf\xe9\x80");
  narrow.SetAsWideString(u"\u00ff!");
  EXPECT_EQ(narrow.AsBytes(), (TBytes{0xFF, '!'}));
}

TEST(TBlob, AddCR) {
  // Only an LF without a CR directly before it gains one. In the sixth case the first LF has its
  // CR and stays, while the second follows an LF and gets one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"no break", "no break"}, {"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"},
      {"\n\n", "\r\n\r\n"}, {"\r\r\n\n", "\r\r\n\r\n"}, {"end\n", "end\r\n"}, {"\r", "\r"},
  };
  for (auto [in, out] : cases) {
    TBlob narrow;
    narrow.SetAsString(std::string(in));
    narrow.AddCR();
    EXPECT_EQ(Str(narrow), out) << in;

    TBlob wide(true);
    String w(in.begin(), in.end());
    // When the input starts with LF, that LF directly follows this unit; comparing low bytes alone
    // would see 0x0D and add no CR.
    w.insert(0, u"\u0a0d");  // a code unit whose low byte is CR is no CR
    wide.SetAsWideString(w);
    wide.AddCR();
    EXPECT_EQ(wide.AsWideString(), u"\u0a0d" + String(out.begin(), out.end())) << in;
  }
}

// ---------------------------------------------------------------------------

namespace {
TBytes SampleData() {
  // The C++ standard fixes mt19937's output, so the data is the same on each run. The text
  // compresses well, the 30 runs of 300 random bytes hardly at all.
  std::mt19937 rng(7);
  TBytes data;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "row " + std::to_string(i) + " of a fairly repetitive text\n";
    data.insert(data.end(), line.begin(), line.end());
    if (i % 100 == 0)
      for (int k = 0; k < 300; ++k) data.push_back(uint8_t(rng()));
  }
  return data;  // about 150 KB, more than one zlib output chunk
}

std::string TempPath(const char* name) {
  return testing::TempDir() + "kxblob_" + std::to_string(::getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const TBytes& data) {
  // The temporary stream closes at the end of the statement, so the file is complete before python
  // opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

TBytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

int Python(const std::string& script, const std::string& a, const std::string& b) {
  // The shell gets the script and paths in single quotes, so none of them may contain one; the
  // scripts use double quotes inside.
  std::string cmd = "python3 -c '" + script + "' '" + a + "' '" + b + "'";
  return std::system(cmd.c_str());
}
}  // namespace

// python3's zlib inflates what we deflate, and we inflate what it deflates.
TEST(TCompressedBlob, RoundTripsWithPythonZlib) {
  const TBytes data = SampleData();
  const std::string plainPath = TempPath("plain"), packedPath = TempPath("packed");
  WriteFile(plainPath, data);

  TCompressedBlob ours;
  ours.SetAsBytes(data);
  ours.Compress();
  ASSERT_TRUE(ours.Compressed());
  EXPECT_LT(ours.CompressedSize(), data.size() / 2);
  WriteFile(packedPath, ours.CompressedBytes());
  // Checks the layout from outside: 4 signature bytes, the plain length as 8 bytes little-endian,
  // then a zlib stream from offset 12. A failed assert also gives a nonzero status.
  EXPECT_EQ(Python("import sys,zlib,struct\n"
                   "p=open(sys.argv[1],\"rb\").read(); z=open(sys.argv[2],\"rb\").read()\n"
                   "assert z[:4]==b\"KXZ\\x01\" and struct.unpack(\"<Q\",z[4:12])[0]==len(p)\n"
                   "sys.exit(0 if zlib.decompress(z[12:])==p else 1)",
                   plainPath, packedPath),
            0);

  ASSERT_EQ(Python("import sys,zlib,struct\n"
                   "p=open(sys.argv[1],\"rb\").read()\n"
                   "open(sys.argv[2],\"wb\").write(b\"KXZ\\x01\"+struct.pack(\"<Q\",len(p))+zlib.compress(p,9))",
                   plainPath, packedPath),
            0);
  TCompressedBlob theirs;
  theirs.SetCompressedBytes(ReadFile(packedPath));
  EXPECT_TRUE(theirs.Compressed());
  EXPECT_EQ(theirs.Size(), data.size());
  EXPECT_EQ(theirs.AsBytes(), data);
  std::remove(plainPath.c_str());
  std::remove(packedPath.c_str());
}

// Readers and writers see plain content; compression is no change to roll back.
TEST(TCompressedBlob, TransparentToReadersAndRollback) {
  const TBytes data = SampleData();
  TCompressedBlob blob;
  blob.SetPieceSize(1000);
  blob.SetRollbackEnabled(true);
  blob.SetAsBytes(data);
  blob.Commit();
  // Commit leaves the blob marked as modified, so without this line the Modified check after
  // Compress would fail.
  blob.SetModified(false);
  blob.Compress();
  EXPECT_TRUE(blob.Compressed());
  EXPECT_FALSE(blob.CanRollback());
  EXPECT_FALSE(blob.Modified());
  EXPECT_EQ(blob.Size(), data.size());

  uint8_t got[10];
  ASSERT_EQ(blob.Read(995, 10, got), 10u);  // across pieces of the inflated content
  EXPECT_TRUE(std::equal(got, got + 10, data.begin() + 995));
  EXPECT_FALSE(blob.Compressed());
  // Reading left the content inflated; compressing again makes the next write meet compressed
  // content too.
  blob.Compress();

  Put(blob, 1, "EDIT");
  TBytes edited = data;
  std::copy_n("EDIT", 4, edited.begin() + 1);
  EXPECT_EQ(blob.AsBytes(), edited);
  EXPECT_TRUE(blob.CanRollback());
  blob.Compress();  // compressing the edit leaves the saved state alone
  blob.SetUseRollback(true);
  EXPECT_EQ(blob.AsBytes(), data);
  blob.SetUseRollback(false);
  blob.Rollback();
  EXPECT_EQ(blob.AsBytes(), data);
  EXPECT_FALSE(blob.Modified());

  TCompressedBlob tiny(true);
  tiny.SetAsWideString(u"ab");
  // The text is 4 bytes long, less than the 12-byte header alone.
  tiny.Compress();  // would not get smaller
  EXPECT_FALSE(tiny.Compressed());
  EXPECT_EQ(tiny.AsWideString(), u"ab");
  TCompressedBlob empty;
  // An empty blob still gives a container with a header; a zero-length array would be refused.
  empty.SetCompressedBytes(empty.CompressedBytes());
  EXPECT_TRUE(empty.IsNull());
}

TEST(TCompressedBlob, BadDataRaisesAndLosesNothing) {
  TCompressedBlob source;
  source.SetAsBytes(SampleData());
  const TBytes good = source.CompressedBytes();
  auto with = [&](auto change) {
    TBytes d = good;
    change(d);
    return d;
  };
  // Bytes 0 to 3 are the signature, 4 to 11 the plain length with its low byte first, 12 and 13
  // the zlib header, and the last four the Adler-32 checksum. Setting byte 11 to 0x7F thus claims
  // more than 2^62 bytes. After a first header byte of 0x78, 0x20 still passes zlib's header check
  // (0x7820 = 31 * 992), so the dictionary flag itself has to be refused.
  const std::pair<const char*, TBytes> cases[] = {
      {"empty", {}},
      {"header cut", TBytes(good.begin(), good.begin() + 11)},
      {"signature", with([](TBytes& d) { d[3] = 2; })},
      {"size too small", with([](TBytes& d) { d[4] -= 1; })},
      {"size too large", with([](TBytes& d) { d[4] += 1; })},
      {"size huge", with([](TBytes& d) { d[11] = 0x7F; })},
      {"stream cut", TBytes(good.begin(), good.end() - 5)},
      {"stream only header", TBytes(good.begin(), good.begin() + 12)},
      {"flipped byte", with([](TBytes& d) { d[d.size() / 2] ^= 0x55; })},
      {"checksum", with([](TBytes& d) { d.back() ^= 1; })},
      {"zlib header", with([](TBytes& d) { d[12] = 0x12; })},
      {"preset dictionary", with([](TBytes& d) { d[13] = 0x20; })},
      {"trailing bytes", with([](TBytes& d) { d.push_back(0); })},
  };
  for (const auto& [name, bytes] : cases) {
    TCompressedBlob blob;
    blob.SetAsString(std::string("kept"));
    // Only EBlobError is caught, so any other exception, such as a failed allocation for the huge
    // size, would fail the test.
    try {
      blob.SetCompressedBytes(bytes);
      ADD_FAILURE() << name << ": accepted";
    } catch (const EBlobError& e) {
      EXPECT_EQ(e.Message().rfind(u"Compressed blob data is invalid: ", 0), 0u) << name;
    }
    EXPECT_EQ(Str(blob), "kept") << name;
  }
}
