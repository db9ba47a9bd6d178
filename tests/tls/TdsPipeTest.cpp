/*
 * Exercises the block pool, the segment sequence, the stream over it and the pipe that hands bytes
 * from a writer to a reader. Expected results come from byte patterns, so a lost, repeated or
 * moved byte shows up in a comparison. On the writing side the order is GetMemory, copy, Advance,
 * then Flush, Write or Complete to let the reader see the bytes. On the reading side a result that
 * carries a buffer stays open until AdvanceTo says how much was consumed and examined. The last
 * two tests run the two sides on separate threads, once streaming and once with the writer held
 * back.
 */
#include "tls/TdsPipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "security/TdsSSLConsts.h"

namespace {

// 13 and 253 share no factor, so values repeat only after 253 bytes. In the 15-byte patterns each
// value is unique, which lets a search by value have one right answer.
TBytes Pattern(int count, int seed = 0) {
  TBytes bytes(count);
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 13 + seed) % 253);
  return bytes;
}

// Another exception type is not caught here; it leaves the helper and fails the calling test. A
// type derived from E does match, so the message is what pins down the exact error.
template <class E, class F>
void ExpectError(F&& f, std::u16string_view message) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Two segments holding 10 and 5 bytes.
struct TwoSegments {
  TQsBufferSegment first, second;
  TwoSegments() {
    first.SetOwnedMemory(TQsBlockPool::Global()->Rent(16));
    second.SetOwnedMemory(TQsBlockPool::Global()->Rent(16));
    const TBytes data = Pattern(15);
    std::memcpy(first.AvailableMemory().Data, data.data(), 10);
    std::memcpy(second.AvailableMemory().Data, data.data() + 10, 5);
    first.SetEnd(10);
    second.SetEnd(5);
    first.SetNext(&second);
  }
};

TBytes Bytes(const TQsReadOnlySequence& s) { return s.ToArray(); }

// Leaves the bytes advanced but not flushed, so callers choose what publishes them: Flush, Write
// or Complete. A failed ASSERT_GE returns from this helper only, and the calling test goes on.
void Send(TQsPipeWriter* writer, const TBytes& data, int from, int count) {
  TQsMemorySlice memory = writer->GetMemory(count);
  ASSERT_GE(memory.Count, count);
  std::memcpy(memory.Ptr(), data.data() + from, count);
  writer->Advance(count);
}

// Everything the reader has now, consumed; the record layer's drain.
TBytes Drain(TQsPipeReader* reader) {
  TQsReadResult result;
  // A false TryRead opens no read, so returning without AdvanceTo is correct here; calling it
  // would throw.
  if (!reader->TryRead(result)) return {};
  TBytes out;
  TQsMemorySlice piece;
  // TryGet moves p on to the next piece itself, hence the loop header without an increment. The
  // bytes are copied out before AdvanceTo gives them up.
  for (TQsSequencePosition p = result.Buffer->Start(); result.Buffer->TryGet(p, piece);)
    out.insert(out.end(), piece.Ptr(), piece.Ptr() + piece.Count);
  reader->AdvanceTo(result.Buffer->End());
  return out;
}

}  // namespace

TEST(TQsBlockPool, BucketsAndExactBlocks) {
  TQsBlockPool pool;
  TQsPooledBlock medium = pool.Rent(5000);
  // A request is rounded up to its bucket: 5000 gets a block of 16384. Above the buckets, as with
  // 70000, the block has exactly the size asked for.
  EXPECT_EQ(medium.Size, 16384);
  pool.Return(medium);
  TQsPooledBlock big = pool.Rent(70000);
  EXPECT_EQ(big.Size, 70000);
  pool.Return(big);  // freed, not pooled (ASan sees a leak otherwise)
  std::vector<TQsPooledBlock> blocks;
  for (int i = 0; i < 65; ++i) blocks.push_back(pool.Rent(4096));
  for (auto& b : blocks) pool.Return(b);  // the 65th is freed
  // A pooled block comes back again.
  TQsPooledBlock again = pool.Rent(4000);
  // The bucket keeps 64 blocks and hands out the last one returned first. With the 65th freed,
  // that is index 63, and a request for 4000 is served from the same bucket as 4096.
  EXPECT_EQ(again.Pointer, blocks[63].Pointer);
  pool.Return(again);
}

TEST(TQsReadOnlySequence, MeasuresWalksAndSearchesSegments) {
  TwoSegments s;
  const TBytes data = Pattern(15);
  // Starts at offset 3 of the first segment and ends before offset 5 of the second: 7 + 5 = 12
  // bytes, or data[3] to data[14].
  TQsReadOnlySequence seq(&s.first, 3, &s.second, 5);
  EXPECT_EQ(seq.Length(), 12);
  EXPECT_FALSE(seq.IsSingleSegment());
  EXPECT_EQ(seq.First().Count, 7);
  TQsSequencePosition p = seq.Start();
  TQsMemorySlice m;
  ASSERT_TRUE(seq.TryGet(p, m));
  EXPECT_EQ(m.Count, 7);
  ASSERT_TRUE(seq.TryGet(p, m));
  EXPECT_EQ(m.Count, 5);
  EXPECT_FALSE(seq.TryGet(p, m));
  EXPECT_EQ(Bytes(seq), TBytes(data.begin() + 3, data.end()));
  // data[12] is the third byte of the second segment, so its index is 2. data[1] lies before the
  // start offset 3, and a value that is not found gives the default position.
  EXPECT_EQ(seq.PositionOf(data[12]), (TQsSequencePosition{&s.second, 2}));
  EXPECT_EQ(seq.PositionOf(data[1]), TQsSequencePosition{});
  // An offset on the border resolves to the start of the second segment, not to the end of the
  // first. Offset 12, the length, is still valid and equals End; 13 is not.
  EXPECT_EQ(seq.GetPosition(7), (TQsSequencePosition{&s.second, 0}));
  EXPECT_EQ(seq.GetPosition(12), seq.End());
  ExpectError<ArgumentException>([&] { seq.GetPosition(13); }, u"Offset");
  ExpectError<ArgumentException>([&] { seq.GetPosition(-1); }, u"Offset");
  // Slices by offsets and positions agree with the byte view.
  struct Case { int64_t start, length; };
  // {2, 8} crosses the border with 5 + 3 bytes, {7, 5} starts right on it, and {6, 0} and {12, 0}
  // are empty, the last one at the very end.
  for (Case c : {Case{0, 12}, Case{2, 8}, Case{7, 5}, Case{6, 0}, Case{12, 0}}) {
    const TBytes want(data.begin() + 3 + c.start, data.begin() + 3 + c.start + c.length);
    EXPECT_EQ(Bytes(*seq.Slice(c.start, c.length)), want) << c.start;
    EXPECT_EQ(Bytes(*seq.Slice(seq.GetPosition(c.start), c.length)), want) << c.start;
    EXPECT_EQ(Bytes(*seq.Slice(c.start, seq.GetPosition(c.start + c.length))), want) << c.start;
    EXPECT_EQ(Bytes(*seq.Slice(seq.GetPosition(c.start), seq.GetPosition(c.start + c.length))), want);
    EXPECT_EQ(Bytes(*seq.Slice(c.start)), TBytes(data.begin() + 3 + c.start, data.end()));
  }
  // The message names the argument at fault: 5 + 8 = 13 passes the length 12, so it is the count,
  // while a start of 13 is wrong by itself even with a count of 0.
  ExpectError<ArgumentException>([&] { seq.Slice(5, 8); }, u"Count");
  ExpectError<ArgumentException>([&] { seq.Slice(13, 0); }, u"Start");
  ExpectError<ArgumentException>([&] { seq.Slice(-1, 2); }, u"Start, Count");
  // Offset 1 exists in the segment but lies before the sequence's own start at 3. The next check
  // passes two valid positions in reverse order.
  ExpectError<ArgumentException>([&] { seq.Slice(TQsSequencePosition{&s.first, 1}); }, SPositionOutOfRange);
  ExpectError<ArgumentException>([&] { seq.Slice(seq.GetPosition(5), seq.GetPosition(4)); },
                                 SPositionOutOfRange);
  // A chain that breaks before the end segment.
  TQsBufferSegment stray;
  // The second segment has no successor, so a walk from it can't arrive at stray. Construction
  // succeeds all the same; the error appears only when the bytes are walked.
  TQsReadOnlySequence broken(&s.second, 0, &stray, 0);
  ExpectError<InvalidOperationException>([&] { broken.ToArray(); }, SEndPositionNotReached);
  ExpectError<ArgumentException>([&] { TQsReadOnlySequence(nullptr, 0, &stray, 0); }, u"Segment");
}

TEST(TQsReadOnlySequence, SingleSegmentSlices) {
  TwoSegments s;
  TQsReadOnlySequence seq(&s.first, 0, &s.first, 10);
  // The segment ends at 10, so 5 + 8 is refused even though start and end share one segment.
  ExpectError<ArgumentException>([&] { seq.Slice(5, 8); }, u"Count");
  EXPECT_TRUE(seq.Slice(10, 0)->IsEmpty());
  EXPECT_EQ(Bytes(*seq.Slice(4, 3)), TBytes({Pattern(15)[4], Pattern(15)[5], Pattern(15)[6]}));
}

TEST(TQsSequenceStream, ReadsAndSeeksAcrossSegments) {
  TwoSegments s;
  const TBytes data = Pattern(15);
  TQsReadOnlySequence seq(&s.first, 3, &s.second, 5);
  TQsSequenceStream stream(&seq);
  TBytes out(20);
  EXPECT_EQ(stream.Read(out.data(), 4), 4);
  // The first read leaves 3 bytes in the first segment, so this one crosses over and returns 3 + 5
  // = 8, short of the 20 requested. At the end a read returns 0 and does not throw.
  EXPECT_EQ(stream.Read(out.data() + 4, 20), 8);
  EXPECT_EQ(stream.Read(out.data(), 1), 0);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 12), TBytes(data.begin() + 3, data.end()));
  EXPECT_EQ(stream.Seek(0, soEnd), 12);
  EXPECT_EQ(stream.Seek(8, soBeginning), 8);
  EXPECT_EQ(stream.Read(out.data(), 2), 2);
  // Stream position 8 is data[3 + 8], since the stream counts from the start of the sequence.
  EXPECT_EQ(out[0], data[11]);
  try {
    stream.Seek(13, soBeginning);
    ADD_FAILURE();
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), sePositionMoreSize);
  }
  // A negative offset is refused with soCurrent although there are bytes before the current
  // position.
  ExpectError<ArgumentException>([&] { stream.Seek(-1, soCurrent); }, u"Offset");
  ExpectError<Exception>([&] { stream.Write(out.data(), 1); }, u"The stream is read-only");
  ExpectError<ArgumentException>([] { TQsSequenceStream(nullptr); }, u"ReadOnlySequence");
}

TEST(TQsPipe, OptionsAndMemory) {
  // A threshold of -1 selects the default. The other tests mostly pass 0, so that Flush returns
  // without a reader.
  TQsPipe defaults(TQsPipeOptions{4096, -1, -1});
  EXPECT_EQ(defaults.PauseWriterThreshold(), 262144);
  EXPECT_EQ(defaults.ResumeWriterThreshold(), 65536);
  TQsPipe pipe(TQsPipeOptions{4096, 0, 0});
  TQsPipeWriter* w = pipe.Writer();
  EXPECT_EQ(w->GetMemory(0).Count, 4096);
  ExpectError<ArgumentException>([&] { w->Advance(4097); }, u"Count");
  ExpectError<ArgumentException>([&] { w->Advance(-1); }, u"Count");
  ExpectError<ArgumentException>([&] { w->GetMemory(-1); }, u"SizeHint");
  // Nothing was advanced, so asking again is allowed; a hint beyond the 4096 block brings a larger
  // one by the pool's size rules.
  EXPECT_EQ(w->GetMemory(5000).Count, 16384);
  EXPECT_EQ(w->GetMemory(70000).Count, 70000);
  const TQsFlushResult flushed = w->Flush();
  EXPECT_FALSE(flushed.IsCanceled);
  EXPECT_FALSE(flushed.IsCompleted);
}

TEST(TQsPipe, ReadAdvanceAndExamine) {
  TQsPipe pipe(TQsPipeOptions{4096, 0, 0});
  TQsPipeReader* r = pipe.Reader();
  TQsPipeWriter* w = pipe.Writer();
  const TBytes data = Pattern(40);
  TQsReadResult result;
  EXPECT_FALSE(r->TryRead(result));
  ExpectError<InvalidOperationException>([&] { r->AdvanceTo({}); }, SNoReadingOperationToComplete);
  Send(w, data, 0, 10);
  w->Flush();
  ASSERT_TRUE(r->TryRead(result));
  ASSERT_TRUE(result.Buffer);
  EXPECT_EQ(result.Buffer->Length(), 10);
  TQsReadResult second;
  ExpectError<InvalidOperationException>([&] { r->TryRead(second); }, SReadingIsInProgress);
  // Examined everything, consumed nothing: no new read until more bytes come.
  r->AdvanceTo(result.Buffer->Start(), result.Buffer->End());
  EXPECT_FALSE(r->TryRead(result));
  Send(w, data, 10, 5);
  w->Flush();
  ASSERT_TRUE(r->TryRead(result));
  EXPECT_EQ(result.Buffer->ToArray(), TBytes(data.begin(), data.begin() + 15));
  // Consumed 5 lies after examined 4. The refused call leaves the read open, which is why the next
  // AdvanceTo still works.
  ExpectError<InvalidOperationException>(
      [&] { r->AdvanceTo(result.Buffer->GetPosition(5), result.Buffer->GetPosition(4)); },
      SInvalidExaminedOrConsumedPosition);
  // Consumes 4 of 15 bytes and examines 12. Three bytes remain unexamined, so the next TryRead
  // succeeds without new data and returns the 11 unconsumed ones.
  r->AdvanceTo(result.Buffer->GetPosition(4), result.Buffer->GetPosition(12));
  ASSERT_TRUE(r->TryRead(result));
  EXPECT_EQ(result.Buffer->ToArray(), TBytes(data.begin() + 4, data.begin() + 15));
  // The new start is byte 4 of the data, but byte 12 was already examined; the examined position
  // may not move back.
  ExpectError<InvalidOperationException>(
      [&] { r->AdvanceTo(result.Buffer->Start(), result.Buffer->Start()); }, SInvalidExaminedPosition);
  r->AdvanceTo(result.Buffer->End());
  EXPECT_FALSE(r->TryRead(result));
  // Bytes advanced and not flushed, then a write larger than the room left:
  // all arrive in order.
  const TBytes big = Pattern(20000, 5);
  Send(w, data, 15, 25);
  // No Flush follows: Write publishes its own bytes together with the 25 advanced before it, 20025
  // in all.
  w->Write(TQsMemorySlice{const_cast<uint8_t*>(big.data()), 0, static_cast<int32_t>(big.size())});
  TBytes want(data.begin() + 15, data.end());
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(Drain(r), want);
  EXPECT_FALSE(r->TryRead(result));
}

TEST(TQsPipe, CompletionCarriesTheErrorOnce) {
  TQsPipe pipe(TQsPipeOptions{4096, 0, 0});
  const TBytes data = Pattern(8);
  Send(pipe.Writer(), data, 0, 8);
  // Complete also publishes the 8 bytes that were never flushed, so one result carries both the
  // data and the completed flag.
  pipe.Writer()->Complete();
  TQsReadResult result;
  ASSERT_TRUE(pipe.Reader()->TryRead(result));
  EXPECT_TRUE(result.IsCompleted);
  EXPECT_EQ(result.Buffer->ToArray(), data);
  pipe.Reader()->AdvanceTo(result.Buffer->End());
  ExpectError<InvalidOperationException>([&] { pipe.Reset(); }, SReaderAndWriterHasToBeCompleted);
  ExpectError<InvalidOperationException>([&] { pipe.Writer()->GetMemory(1); }, SWritingAfterCompleted);
  // Starts non-null so that the null check below proves the callback ran and was given no error.
  std::exception_ptr seen = std::make_exception_ptr(Exception(u"unset"));
  pipe.Writer()->OnReaderCompleted([&](const std::exception_ptr& e) { seen = e; });
  pipe.Reader()->Complete();
  EXPECT_FALSE(seen);
  ExpectError<InvalidOperationException>([&] { pipe.Reader()->TryRead(result); }, SReadingAfterCompleted);
  pipe.Reset();
  // After the reset the pipe works again; the writer's error reaches the reader once.
  Send(pipe.Writer(), data, 0, 3);
  pipe.Writer()->Complete(std::make_exception_ptr(EQsError(seNotEnoughData)));
  // The throwing call opens no read and uses up the error. The next TryRead then delivers the 3
  // bytes that were written before the failure.
  EXPECT_THROW(pipe.Reader()->TryRead(result), EQsError);
  ASSERT_TRUE(pipe.Reader()->TryRead(result));
  EXPECT_TRUE(result.IsCompleted);
  EXPECT_EQ(result.Buffer->Length(), 3);
}

TEST(TQsPipe, TimeOutsCancellationAndCallbacks) {
  TQsPipe pipe(TQsPipeOptions{4096, 0, 0});
  ExpectError<OperationCanceledException>([&] { pipe.Reader()->Read(20); },
                                          u"The reading timed out after 20 milliseconds");
  int continued = 0;
  pipe.Reader()->RegisterReadCallback([&] { ++continued; });
  // Runs the registered callback before returning and makes the next Read come back canceled,
  // without a buffer and so with nothing to pass to AdvanceTo.
  pipe.Reader()->CancelPendingRead();
  EXPECT_EQ(continued, 1);
  TQsReadResult result = pipe.Reader()->Read();
  EXPECT_TRUE(result.IsCanceled);
  EXPECT_FALSE(result.Buffer);
  // A tentative read does not block the next one.
  TQsCancellationToken token;
  token.Cancel();
  EXPECT_THROW(pipe.Reader()->Read(INFINITE, &token), OperationCanceledException);
  // Registered anew because a callback serves one wake-up: the count goes from 1 to 2, so the
  // earlier registration did not run again.
  pipe.Reader()->RegisterReadCallback([&] { ++continued; });
  Send(pipe.Writer(), Pattern(4), 0, 4);
  pipe.Writer()->Flush();
  EXPECT_EQ(continued, 2);
  EXPECT_EQ(Drain(pipe.Reader()).size(), 4u);
  ExpectError<ArgumentException>([&] { pipe.Reader()->OnWriterCompleted(nullptr); }, u"Event");
}

TEST(TQsPipe, WriterStreamAndDuplexPair) {
  auto [a, b] = TQsDuplexPipe::CreatePair(TQsPipeOptions{4096, 0, 0});
  const TBytes data = Pattern(9000);
  TQsPipeWriterStream stream(a->Output());
  EXPECT_EQ(stream.Write(data.data(), 9000), 9000);
  a->Output()->Flush();
  EXPECT_EQ(Drain(b->Input()), data);
  // The slice is pointer, offset and count, so bytes 2 to 4 travel the other way, from b's output
  // to a's input.
  b->Output()->Write(TQsMemorySlice{const_cast<uint8_t*>(data.data()), 2, 3});
  EXPECT_EQ(Drain(a->Input()), TBytes(data.begin() + 2, data.begin() + 5));
  ExpectError<ArgumentException>([] { TQsPipeWriterStream(nullptr); }, u"PipeWriter");
}

// A writer thread produces records the way the record layer does while a
// reader drains them: nothing is lost, duplicated or reordered.
TEST(TQsPipeThreads, RecordsReachTheReaderWholeAndInOrder) {
  constexpr int kTotal = 300000;
  const TBytes data = Pattern(kTotal, 7);
  TQsPipe pipe(TQsPipeOptions{4096, 0, 0});
  std::thread writer([&] {
    std::mt19937 random(3);
    for (int at = 0; at < kTotal;) {
      const int n = std::min<int>(random() % 6000 + 1, kTotal - at);
      // Asks for 2048 bytes more than it uses. Advance(n) publishes just the n copied, so the
      // spare room must never show up in the reader's output.
      TQsMemorySlice memory = pipe.Writer()->GetMemory(n + 2048);
      std::memcpy(memory.Ptr(), data.data() + at, n);
      pipe.Writer()->Advance(n);
      pipe.Writer()->Flush();
      at += n;
    }
    pipe.Writer()->Complete();
  });
  TBytes out;
  for (bool done = false; !done;) {
    TQsReadResult result = pipe.Reader()->Read();
    // The last result can hold bytes as well as the completed flag, so the buffer is still drained
    // before the loop ends.
    done = result.IsCompleted;
    if (result.Buffer) {
      const TBytes piece = result.Buffer->ToArray();
      out.insert(out.end(), piece.begin(), piece.end());
      pipe.Reader()->AdvanceTo(result.Buffer->End());
    }
  }
  writer.join();
  EXPECT_EQ(out, data);
}

// With back-pressure the writer waits; the reader's progress and a token's
// cancellation from a third thread both end the wait.
TEST(TQsPipeThreads, PausedFlushResumesOrIsCancelled) {
  TQsPipe pipe(TQsPipeOptions{4096, 8192, 4096});
  const TBytes data = Pattern(10000);
  // 9000 unread bytes exceed the pause threshold of 8192, so Flush has to wait. The token may be
  // cancelled before or during that wait; both end in the same exception.
  Send(pipe.Writer(), data, 0, 9000);
  TQsCancellationToken token;
  std::thread canceller([&] { token.Cancel(); });
  EXPECT_THROW(pipe.Writer()->Flush(INFINITE, &token), OperationCanceledException);
  canceller.join();
  ExpectError<OperationCanceledException>([&] { pipe.Writer()->Flush(10); },
                                          u"The writing timed out after 10 milliseconds");
  // Consuming everything takes the unread count below the resume threshold of 4096. It may happen
  // before or during the Flush, which returns normally either way.
  std::thread reader([&] {
    TQsReadResult result = pipe.Reader()->Read();
    pipe.Reader()->AdvanceTo(result.Buffer->End());
  });
  const TQsFlushResult flushed = pipe.Writer()->Flush();
  EXPECT_FALSE(flushed.IsCanceled);
  reader.join();
}
