/*
 * Moves bytes from a writer to a reader through a chain of pooled blocks. The writer fills memory
 * from GetMemory, counts it with Advance and publishes it with Flush; the reader gets a sequence
 * over the published range and answers with AdvanceTo, which gives spent segments back. One mutex
 * guards the state both ends share, and pipe methods ending in Locked expect it to be held.
 * Continuations and completion callbacks run after it is released, since they may enter the pipe
 * again. Sequences point into the segments and hold no bytes of their own.
 */
#include "tls/TdsPipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/KXThreads.h"
#include "security/TdsSSLConsts.h"

namespace {

#define PIPE_UNIT u"TDS/Source/TdsPipe"

[[noreturn]] void ArgumentError(std::u16string_view name) { throw ArgumentException(String(name)); }
[[noreturn]] void OperationError(std::u16string_view text) { throw InvalidOperationException(String(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Memory slices

int32_t TQsMemorySliceHelper::IndexOf(const TQsMemorySlice& slice, uint8_t value) {
  return IndexOf(slice, 0, slice.Count, value);
}

// The result counts from start, not from the beginning of the slice: with bytes 5, 7, 9, a search
// for 9 from start 1 gives 1. The caller keeps start and count within the slice.
int32_t TQsMemorySliceHelper::IndexOf(const TQsMemorySlice& slice, int32_t start, int32_t count,
                                      uint8_t value) {
  if (!slice.Data || count <= 0) return -1;
  const uint8_t* from = slice.Ptr() + start;
  const auto* hit = static_cast<const uint8_t*>(std::memchr(from, value, count));
  return hit ? static_cast<int32_t>(hit - from) : -1;
}

TQsMemorySlice TQsMemorySliceHelper::Slice(const TQsMemorySlice& slice, int32_t start, int32_t length) {
  // Comparing length with what is left after start avoids the sum start + length, which could
  // overflow. With Count 10 and start 4, a length of 6 passes and 7 throws.
  if (start < 0 || length < 0 || start > slice.Count || length > slice.Count - start) ArgumentError(u"Offset");
  return {slice.Data, slice.Offset + start, length};
}

TQsMemorySlice TQsMemorySliceHelper::Slice(const TQsMemorySlice& slice, int32_t start) {
  // A negative start is clamped just for the subtraction; the other overload still sees it and
  // throws.
  return Slice(slice, start, slice.Count - std::max(start, 0));
}

void TQsMemorySliceHelper::CopyTo(const TQsMemorySlice& source, const TQsMemorySlice& destination) {
  if (!source.Data) ArgumentError(u"Memory");
  CopyTo(source.Ptr(), source.Count, destination);
}

void TQsMemorySliceHelper::CopyTo(const uint8_t* source, int32_t count, const TQsMemorySlice& destination) {
  if (!source || !destination.Data) ArgumentError(u"Memory");
  if (destination.Count < count) ArgumentError(u"Destination too short");
  // memmove, because two slices of one block may overlap.
  if (count > 0) std::memmove(destination.Ptr(), source, count);
}

// The caller guarantees that offset + count lies within the source and that destination has room
// for count bytes. A count of zero returns before the null checks, so an empty slice is accepted.
void TQsMemorySliceHelper::CopyTo(const TQsMemorySlice& source, int32_t offset, uint8_t* destination,
                                  int32_t count) {
  if (count <= 0) return;
  if (!source.Data || !destination) ArgumentError(u"Memory");
  std::memmove(destination, source.Ptr() + offset, count);
}

// ---------------------------------------------------------------------------
// Block pool

namespace {

// Frees the pool at exit and leaves a null pointer for segments reset later.
struct TGlobalPool {
  TQsBlockPool pool;
  // Constant initialization sets the null before constructors of globals run, so Global gives
  // null, not garbage, if called before globalPool exists.
  static inline std::atomic<TQsBlockPool*> instance{nullptr};
  TGlobalPool() { instance.store(&pool); }
  ~TGlobalPool() { instance.store(nullptr); }
};
TGlobalPool globalPool;

}  // namespace

TQsBlockPool* TQsBlockPool::Global() { return TGlobalPool::instance.load(); }

TQsBlockPool::~TQsBlockPool() {
  for (auto& bucket : buckets_)
    for (int i = 0; i < bucket.Count; ++i) delete[] bucket.Slots[i].Pointer;
}

int TQsBlockPool::BucketOf(int32_t size) {
  for (int i = 0; i < 4; ++i)
    if (kBucketSizes[i] == size) return i;
  return -1;
}

// Takes the first bucket size that fits, so the block may be larger than asked for. A size that
// fits no bucket is allocated exactly, and BucketOf gives -1 for it here and again in Return.
TQsPooledBlock TQsBlockPool::Rent(int32_t size) {
  int32_t blockSize = size;
  for (int32_t bucketSize : kBucketSizes)
    if (bucketSize >= size) {
      blockSize = bucketSize;
      break;
    }
  if (const int index = BucketOf(blockSize); index >= 0) {
    std::lock_guard<std::mutex> lock(lock_);
    TBucket& bucket = buckets_[index];
    if (bucket.Count > 0) {
      TQsPooledBlock& slot = bucket.Slots[--bucket.Count];
      RTL_ASSERT(slot.Pointer, PIPE_UNIT);
      // Emptying the slot passes ownership to the caller and keeps the rule that slots from Count
      // upwards hold no pointer, which Return asserts.
      return std::exchange(slot, TQsPooledBlock());
    }
  }
  return {new uint8_t[blockSize], blockSize};
}

void TQsBlockPool::Return(TQsPooledBlock block) {
  if (!block.Pointer) return;
  // The size alone decides the way back: a bucket-sized block is kept while its bucket has a free
  // slot, and the rest are freed.
  if (const int index = BucketOf(block.Size); index >= 0) {
    std::lock_guard<std::mutex> lock(lock_);
    TBucket& bucket = buckets_[index];
    if (bucket.Count < kSlots) {
      TQsPooledBlock& slot = bucket.Slots[bucket.Count++];
      RTL_ASSERT(!slot.Pointer, PIPE_UNIT);
      slot = block;
      return;
    }
  }
  delete[] block.Pointer;
}

// ---------------------------------------------------------------------------
// Segments

void TQsBufferSegment::SetOwnedMemory(TQsPooledBlock block) {
  block_ = block;
  // Covers the whole block, while memory_ covers just the written part and is set by SetEnd.
  availableMemory_ = {block.Pointer, 0, block.Size};
}

void TQsBufferSegment::ResetMemory() {
  if (block_.Pointer) {
    // Rent allocates with new[], so delete[] is the right match once the pool is gone.
    if (TQsBlockPool* pool = TQsBlockPool::Global())
      pool->Return(block_);
    else
      delete[] block_.Pointer;
  }
  block_ = {};
  next_ = nullptr;
  runningIndex_ = 0;
  end_ = 0;
  memory_ = availableMemory_ = {};
}

void TQsBufferSegment::SetNext(TQsBufferSegment* segment) {
  next_ = segment;
  // Running indexes place the segments on one absolute scale: ends of 100 and 50 give the indexes
  // 0, 100 and 150. This segment's end must be final before the link, because a later SetEnd
  // renumbers nothing.
  for (TQsBufferSegment* s = this; s->next_; s = s->next_) s->next_->runningIndex_ = s->runningIndex_ + s->end_;
}

void TQsBufferSegment::SetEnd(int32_t value) {
  if (value < 0 || value > availableMemory_.Count) throw ArgumentException(u"End");
  end_ = value;
  memory_ = {availableMemory_.Data, 0, value};
}

TQsSegmentStack::TQsSegmentStack(int capacity) { segments_.reserve(std::max(capacity, 4)); }

bool TQsSegmentStack::TryPop(std::unique_ptr<TQsBufferSegment>& segment) {
  if (segments_.empty()) return false;
  segment = std::move(segments_.back());
  segments_.pop_back();
  return true;
}

void TQsSegmentStack::Push(std::unique_ptr<TQsBufferSegment> segment) { segments_.push_back(std::move(segment)); }

// ---------------------------------------------------------------------------
// Read-only sequences

TQsReadOnlySequence::TQsReadOnlySequence(TQsBufferSegment* startSegment, int32_t startIndex,
                                         TQsBufferSegment* endSegment, int32_t endIndex)
    : start_{startSegment, startIndex}, end_{endSegment, endIndex} {
  if (!startSegment || !endSegment || startIndex < 0 || endIndex < 0) throw ArgumentException(u"Segment");
}

int64_t TQsReadOnlySequence::Length() const {
  // Within one segment the indexes are enough. Otherwise absolute positions are subtracted: from
  // index 10 of a segment at 0 to index 20 of a segment at 100 is 120 - 10 = 110 bytes.
  if (IsSingleSegment()) return end_.Index - start_.Index;
  return end_.Absolute() - start_.Absolute();
}

TQsMemorySlice TQsReadOnlySequence::PieceAt(TQsSequencePosition position) const {
  // The end segment may still be the writer's: its block is fixed, its End
  // is not, so the piece comes from the block and the end index.
  const TQsBufferSegment* s = position.Segment;
  if (s == end_.Segment) return {s->AvailableMemory().Data, position.Index, end_.Index - position.Index};
  return {s->Memory().Data, position.Index, s->Memory().Count - position.Index};
}

TQsMemorySlice TQsReadOnlySequence::First() const { return PieceAt(start_); }

// Walks forward by offset bytes and throws beyond the end. With segments of 100 and 50 bytes, an
// offset of 30 from index 90 uses up the 10 bytes left, and the other 20 give index 20 in the
// second segment.
TQsSequencePosition TQsReadOnlySequence::Seek(TQsSequencePosition from, int64_t offset) const {
  if (offset < 0) ArgumentError(u"Offset");
  TQsBufferSegment* s = from.Segment;
  RTL_ASSERT(s, PIPE_UNIT);
  if (s == end_.Segment) {
    if (offset > end_.Index - from.Index) ArgumentError(u"Offset");
    return {s, static_cast<int32_t>(from.Index + offset)};
  }
  const int64_t remaining = s->Memory().Count - from.Index;
  if (remaining < 0) ArgumentError(SPositionOutOfRange);
  // Strictly less: an offset that uses up the segment exactly lands at index 0 of a later one, not
  // behind the last byte of this one.
  if (offset < remaining) return {s, static_cast<int32_t>(from.Index + offset)};
  offset -= remaining;
  for (s = s->Next(); s && s != end_.Segment; s = s->Next()) {
    if (s->Memory().Count > offset) return {s, static_cast<int32_t>(offset)};
    offset -= s->Memory().Count;
  }
  // A null segment means the links ran out before the end segment was met, as happens with a
  // position from another chain.
  if (!s || end_.Index < offset) ArgumentError(u"Offset");
  return {s, static_cast<int32_t>(offset)};
}

TQsSequencePosition TQsReadOnlySequence::GetPosition(int64_t offset) const { return Seek(start_, offset); }

TQsSequencePosition TQsReadOnlySequence::GetPosition(int64_t offset, TQsSequencePosition origin) const {
  return Seek(Inside(origin), offset);
}

TQsSequencePosition TQsReadOnlySequence::PositionOf(uint8_t value) const {
  TQsSequencePosition position = start_;
  TQsMemorySlice piece;
  // TryGet moves position on before the piece is searched, so at keeps the place of the current
  // piece, from which i counts. A value that isn't found gives a position with a null segment.
  for (TQsSequencePosition at = start_; TryGet(position, piece); at = position)
    if (const int32_t i = TQsMemorySliceHelper::IndexOf(piece, value); i >= 0) return {at.Segment, at.Index + i};
  return {};
}

bool TQsReadOnlySequence::TryGet(TQsSequencePosition& position, TQsMemorySlice& memory) const {
  if (!position.Segment) {
    memory = {};
    return false;
  }
  memory = PieceAt(position);
  // The null segment makes the next call return false, which ends the callers' loops. The end
  // segment is still handed out once, even when its piece is empty.
  if (position.Segment == end_.Segment) {
    position = {};
  } else {
    if (!position.Segment->Next()) OperationError(SEndPositionNotReached);
    position = {position.Segment->Next(), 0};
  }
  return true;
}

TQsSequencePosition TQsReadOnlySequence::Inside(TQsSequencePosition position) const {
  if (!position.Segment) return start_;
  // Both ends of the range count as inside. Only absolute indexes are compared and the segment
  // isn't looked up in the chain, so callers must pass positions of this sequence.
  if (position.Index < 0 || position.Absolute() < start_.Absolute() || position.Absolute() > end_.Absolute())
    ArgumentError(SPositionOutOfRange);
  return position;
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Between(TQsSequencePosition begin,
                                                                  TQsSequencePosition end) const {
  if (end.Absolute() < begin.Absolute()) ArgumentError(SPositionOutOfRange);
  // The slice shares the segments and copies no bytes, so it is valid only until AdvanceTo returns
  // them.
  return std::make_unique<TQsReadOnlySequence>(begin.Segment, begin.Index, end.Segment, end.Index);
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(int64_t start, int64_t length) const {
  if (start < 0 || length < 0) ArgumentError(u"Start, Count");
  const int64_t total = Length();
  if (start > total) ArgumentError(u"Start");
  if (length > total - start) ArgumentError(u"Count");
  const TQsSequencePosition begin = Seek(start_, start);
  // Sought from begin, not from start_, so the segments before begin aren't walked twice.
  return Between(begin, Seek(begin, length));
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(int64_t start, TQsSequencePosition end) const {
  if (start < 0) ArgumentError(u"Start");
  if (end.Index < 0) ArgumentError(u"EndPos");
  // A null end means the end of the sequence, whereas Inside would take it for the start.
  end = end.Segment ? Inside(end) : end_;
  if (start > end.Absolute() - start_.Absolute()) ArgumentError(u"Start");
  return Between(Seek(start_, start), end);
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(TQsSequencePosition start, int64_t length) const {
  if (length < 0) ArgumentError(u"Count");
  if (start.Index < 0) ArgumentError(u"Start");
  start = Inside(start);
  if (length > end_.Absolute() - start.Absolute()) ArgumentError(u"Count");
  return Between(start, Seek(start, length));
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(TQsSequencePosition start,
                                                                TQsSequencePosition end) const {
  return Between(Inside(start), end.Segment ? Inside(end) : end_);
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(TQsSequencePosition start) const {
  return Between(Inside(start), end_);
}

std::unique_ptr<TQsReadOnlySequence> TQsReadOnlySequence::Slice(int64_t start) const {
  if (start < 0 || start > Length()) ArgumentError(u"Start");
  return Between(Seek(start_, start), end_);
}

TBytes TQsReadOnlySequence::ToArray() const {
  const int64_t length = Length();
  // Positions out of order can only come from segments of different chains.
  if (length < 0) OperationError(SEndPositionNotReached);
  TBytes bytes(length);
  size_t at = 0;
  TQsSequencePosition position = start_;
  TQsMemorySlice piece;
  while (TryGet(position, piece)) {
    TQsMemorySliceHelper::CopyTo(piece, 0, bytes.data() + at, piece.Count);
    at += piece.Count;
  }
  return bytes;
}

TQsSequenceStream::TQsSequenceStream(const TQsReadOnlySequence* sequence) : sequence_(sequence) {
  if (!sequence) ArgumentError(u"ReadOnlySequence");
  current_ = sequence->Start();
}

// With segments of 100 and 50 bytes, a Read of 120 takes 100, moves to the second segment and
// stops at its index 20. The next Read of 120 returns the remaining 30.
int64_t TQsSequenceStream::Read(void* buffer, int64_t count) {
  int64_t moved = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  TQsMemorySlice piece;
  while (moved < count && current_.Segment) {
    // TryGet works on a copy, because a piece that is read in part needs the old position.
    TQsSequencePosition next = current_;
    sequence_->TryGet(next, piece);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(piece.Count, count - moved));
    TQsMemorySliceHelper::CopyTo(piece, 0, out + moved, n);
    moved += n;
    // A piece read to its end moves on to the next segment; the end
    // segment's last position stays so that Position keeps its meaning.
    if (n == piece.Count && next.Segment) {
      current_ = next;
    } else {
      current_.Index += n;
      // Nothing is left at the end position, and current_ would stay there, so the loop would not
      // finish without this exit.
      if (n == 0) break;
    }
  }
  position_ += moved;
  return moved;
}

int64_t TQsSequenceStream::Write(const void*, int64_t) { throw Exception(u"The stream is read-only"); }

void TQsSequenceStream::SetSize(int64_t) { throw Exception(u"The stream is read-only"); }

int64_t TQsSequenceStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Offsets below zero are refused for each origin, so from the end just 0 is accepted; a larger
  // one exceeds size and throws.
  if (offset < 0) ArgumentError(u"Offset");
  const int64_t size = sequence_->Length();
  const int64_t target = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size + offset;
  if (target > size) throw EQsError(sePositionMoreSize);
  // GetPosition walks from the first segment, so a seek to the present position skips that work.
  if (target != position_) {
    current_ = sequence_->GetPosition(target);
    position_ = target;
  }
  return target;
}

// ---------------------------------------------------------------------------
// Pipe

TQsPipe::TQsPipe(const TQsPipeOptions& options)
    : minimumSegmentSize_(options.MinimumSegmentSize),
      pauseWriterThreshold_(options.PauseWriterThreshold == -1 ? int64_t(options.MinimumSegmentSize) * 64
                                                               : options.PauseWriterThreshold),
      resumeWriterThreshold_(options.ResumeWriterThreshold == -1 ? int64_t(options.MinimumSegmentSize) * 16
                                                                 : options.ResumeWriterThreshold),
      reader_(new TQsPipeReader(this)),
      writer_(new TQsPipeWriter(this)),
      segmentStack_(std::make_unique<TQsSegmentStack>(16)) {
  // Thresholds given as -1 follow the segment size: with 4096 the writer pauses at 262144 bytes
  // and resumes below 65536. As in ResetStateLocked, the reader begins by waiting for the first
  // bytes, while the writer may go on.
  readerSide_.Event = CreateEvent(false);
  writerSide_.Event = CreateEvent(true);
  readerSide_.State = psWaiting;
}

TQsPipe::~TQsPipe() {
  // Done before the lock is taken, since UnlinkToken needs it too, and before the sides go away,
  // since a Cancel in another thread still uses them.
  UnlinkToken(readerSide_);
  UnlinkToken(writerSide_);
  std::lock_guard<std::mutex> lock(lock_);
  ReleaseSegmentsLocked();
  readerSide_.Event->SetEvent();
  writerSide_.Event->SetEvent();
}

void TQsPipe::Run(const TContinuation& continuation) {
  if (continuation) continuation();
}

// A spare segment object is reused if there is one, but its block is rented anew, with at least
// minimumSegmentSize_ bytes and room for sizeHint. The old head needs its final End before this
// call, because SetNext numbers the new segment from it.
void TQsPipe::AllocateSegmentLocked(int32_t sizeHint) {
  TQsBlockPool* pool = TQsBlockPool::Global();
  if (!pool) OperationError(SInternalError);
  std::unique_ptr<TQsBufferSegment> segment;
  if (!segmentStack_->TryPop(segment)) segment = std::make_unique<TQsBufferSegment>();
  segment->SetOwnedMemory(pool->Rent(std::max(minimumSegmentSize_, sizeHint)));
  writeHeadMemory_ = segment->AvailableMemory();
  TQsBufferSegment* added = segment.get();
  if (writeHead_) writeHead_->SetNext(added);
  segments_.push_back(std::move(segment));
  writeHead_ = added;
}

void TQsPipe::ReturnSegmentLocked(std::unique_ptr<TQsBufferSegment> segment) {
  // Callers move the head and tail pointers off a segment before they return it.
  RTL_ASSERT(segment.get() != readHead_ && segment.get() != readTail_ && segment.get() != writeHead_, PIPE_UNIT);
  segment->ResetMemory();
  // The block has already gone back to the pool, so the stack holds empty segment objects. Beyond
  // 256 they are destroyed.
  if (segmentStack_->Count() < 256) segmentStack_->Push(std::move(segment));
}

void TQsPipe::ReleaseSegmentsLocked() {
  // The destructor calls this too, and after both ends have completed there is nothing left for it
  // to do.
  if (disposed_) return;
  disposed_ = true;
  segments_.clear();
  readHead_ = readTail_ = writeHead_ = nullptr;
  readHeadIndex_ = readTailIndex_ = 0;
  writeHeadMemory_ = {};
  writeHeadBytesBuffered_ = 0;
  lastExaminedIndex_ = -1;
}

void TQsPipe::ResetStateLocked() {
  for (TSide* side : {&readerSide_, &writerSide_}) {
    side->Error = nullptr;
    side->Token = nullptr;
    side->Registration = 0;
    side->Continuation = nullptr;
  }
  readerSide_.State = psWaiting;
  readerSide_.Event->ResetEvent();
  writerSide_.State = 0;
  writerSide_.Event->SetEvent();
  reading_ = readingTentative_ = writing_ = false;
  unflushedBytes_ = unconsumedBytes_ = 0;
  lastExaminedIndex_ = -1;
}

void TQsPipe::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  // The flag is set once both ends have completed, so a pipe still in use refuses the reset.
  if (!disposed_) OperationError(SReaderAndWriterHasToBeCompleted);
  disposed_ = false;
  ResetStateLocked();
}

void TQsPipe::LinkToken(TSide& side, TQsCancellationToken* token) {
  if (!token || !token->CanBeCanceled()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    side.Token = token;
  }
  // Registered outside the lock: a token cancelled already runs Cancel at once.
  const int registration = token->Register([this, &side] { Cancel(side); });
  std::lock_guard<std::mutex> lock(lock_);
  side.Registration = registration;
}

TQsCancellationToken* TQsPipe::UnlinkToken(TSide& side) {
  TQsCancellationToken* token;
  int registration;
  {
    // The pair is taken out under the lock, but Unregister runs outside it: the Cancel it may wait
    // for needs the same lock. A second call finds null and does nothing.
    std::lock_guard<std::mutex> lock(lock_);
    token = std::exchange(side.Token, nullptr);
    registration = std::exchange(side.Registration, 0);
  }
  // Waits for a Cancel that the token runs in another thread.
  if (token) token->Unregister(registration);
  return token;
}

void TQsPipe::WaitSide(TSide& side, uint32_t timeout, std::u16string_view timeoutText) {
  if (side.Event->WaitFor(timeout) == wrSignaled) return;
  // Unlinked so that the token can't cancel a wait that was given up. The side stays as it was,
  // and a later call can wait again.
  UnlinkToken(side);
  throw OperationCanceledException(Format(timeoutText, {static_cast<int>(timeout)}));
}

// Writer side

TQsMemorySlice TQsPipe::MakeRoomLocked(int32_t sizeHint) {
  // Tells AdvanceTo that the writer may hold memory of the head segment, which must then stay.
  // CommitLocked clears it.
  writing_ = true;
  if (!writeHead_) {
    AllocateSegmentLocked(sizeHint);
    // An empty pipe starts a new chain: both ends meet at index 0, and absolute positions count
    // from 0 again.
    readHead_ = readTail_ = writeHead_;
    readHeadIndex_ = readTailIndex_ = 0;
    lastExaminedIndex_ = 0;
  } else if (writeHeadMemory_.Count == 0 || writeHeadMemory_.Count < sizeHint) {
    // The block is full or has less room than the hint asks for; what is left of it stays unused.
    // End is settled first because the new segment's running index is computed from it.
    if (writeHeadBytesBuffered_ > 0) {
      writeHead_->SetEnd(writeHead_->End() + writeHeadBytesBuffered_);
      writeHeadBytesBuffered_ = 0;
    }
    AllocateSegmentLocked(sizeHint);
  }
  return writeHeadMemory_;
}

TQsMemorySlice TQsPipe::GetMemory(int32_t sizeHint) {
  std::lock_guard<std::mutex> lock(lock_);
  if (writerSide_.Has(psCompleted)) OperationError(SWritingAfterCompleted);
  if (sizeHint < 0) ArgumentError(u"SizeHint");
  return MakeRoomLocked(sizeHint);
}

void TQsPipe::AdvanceLocked(int32_t count) {
  if (count < 0 || count > writeHeadMemory_.Count) ArgumentError(u"Count");
  // unflushedBytes_ counts over all segments since the last commit, writeHeadBytesBuffered_ within
  // the head alone. After 4096 bytes that filled one segment and 100 in the next, they are 4196
  // and 100.
  unflushedBytes_ += count;
  writeHeadBytesBuffered_ += count;
  writeHeadMemory_ = {writeHeadMemory_.Data, writeHeadMemory_.Offset + count, writeHeadMemory_.Count - count};
}

void TQsPipe::Advance(int32_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  AdvanceLocked(count);
}

bool TQsPipe::CommitLocked() {
  writing_ = false;
  // False tells Flush that there is nothing new, so it leaves the reader's continuation in place.
  if (unflushedBytes_ == 0) return false;
  writeHead_->SetEnd(writeHead_->End() + writeHeadBytesBuffered_);
  // Moving the read tail is what makes the bytes visible, since ReadResultLocked ends its sequence
  // here.
  readTail_ = writeHead_;
  readTailIndex_ = writeHead_->End();
  const int64_t old = unconsumedBytes_;
  unconsumedBytes_ += unflushedBytes_;
  // The pause begins on crossing the threshold: with a limit of 100, going from 80 to 120 pauses,
  // and from 120 to 130 does not do so again. A limit of 0 turns pausing off. After the reader has
  // completed, no AdvanceTo would wake the writer, so it isn't paused.
  if (pauseWriterThreshold_ > 0 && old < pauseWriterThreshold_ && pauseWriterThreshold_ <= unconsumedBytes_ &&
      !readerSide_.Has(psCompleted))
    writerSide_.Wait();
  unflushedBytes_ = 0;
  writeHeadBytesBuffered_ = 0;
  readerSide_.Release();
  return true;
}

TQsFlushResult TQsPipe::FlushResultLocked(std::exception_ptr& error) {
  TQsFlushResult result{writerSide_.Has(psCanceled), readerSide_.Has(psCompleted)};
  writerSide_.ObserveCancel();
  // Taking the error out makes one flush raise it; later ones just report IsCompleted.
  if (result.IsCompleted) error = std::exchange(readerSide_.Error, nullptr);
  return result;
}

TQsFlushResult TQsPipe::Flush(uint32_t timeout, TQsCancellationToken* token) {
  TContinuation continuation;
  bool pending;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taken under the lock but run after it, because the continuation may call Read, and the mutex
    // is not recursive.
    if (CommitLocked()) continuation = std::exchange(readerSide_.Continuation, nullptr);
    pending = writerSide_.Pending();
  }
  Run(continuation);
  // Tested after the commit, so even with a cancelled token the bytes have been published.
  if (token) token->ThrowIfCancellationRequested();
  if (pending) {
    LinkToken(writerSide_, token);
    WaitSide(writerSide_, timeout, SWritingTimedOut);
  }
  return GetFlushResult();
}

TQsFlushResult TQsPipe::GetFlushResult() {
  TQsFlushResult result;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (writerSide_.Pending()) OperationError(SGetResultBeforeCompleted);
    result = FlushResultLocked(error);
  }
  TQsCancellationToken* token = UnlinkToken(writerSide_);
  if (error) std::rethrow_exception(error);
  // After CancelPendingFlush the token itself may not be cancelled. Then nothing is thrown, and
  // the caller sees IsCanceled in the result.
  if (token && result.IsCanceled) token->ThrowIfCancellationRequested();
  return result;
}

TQsFlushResult TQsPipe::Write(const TQsMemorySlice& source, uint32_t timeout, TQsCancellationToken* token) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (writerSide_.Has(psCompleted)) OperationError(SWritingAfterCompleted);
    const uint8_t* from = source.Ptr();
    for (int32_t remaining = source.Count;;) {
      // Making room moves the bytes advanced so far into the head's End
      // before it links a new segment, so nothing buffered is lost.
      const TQsMemorySlice memory = MakeRoomLocked(0);
      // With 4096-byte blocks and a fresh head, 10000 bytes go in as 4096, 4096 and 1808. An empty
      // source passes once with n = 0 and still reaches Flush.
      const int32_t n = std::min(memory.Count, remaining);
      if (n > 0) std::memcpy(memory.Ptr(), from, n);
      AdvanceLocked(n);
      from += n;
      remaining -= n;
      if (remaining == 0) break;
    }
  }
  return Flush(timeout, token);
}

// Reader side

TQsReadResult TQsPipe::ReadResultLocked(std::exception_ptr& error) {
  if (reading_) OperationError(SReadingIsInProgress);
  TQsReadResult result;
  result.IsCanceled = readerSide_.Has(psCanceled);
  readerSide_.ObserveCancel();
  result.IsCompleted = writerSide_.Has(psCompleted);
  // The writer's error comes before the data and is raised once. This call begins no read, so no
  // AdvanceTo is due, and the next read returns the bytes still in the pipe.
  if (result.IsCompleted && writerSide_.Error) {
    error = std::exchange(writerSide_.Error, nullptr);
    return {};
  }
  if (readHead_)
    result.Buffer = std::make_unique<TQsReadOnlySequence>(readHead_, readHeadIndex_, readTail_, readTailIndex_);
  (result.IsCanceled ? readingTentative_ : reading_) = true;
  return result;
}

bool TQsPipe::TryRead(TQsReadResult& result, TQsCancellationToken* token, bool& pending) {
  result = {};
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (readerSide_.Has(psCompleted)) OperationError(SReadingAfterCompleted);
    if (token) token->ThrowIfCancellationRequested();
    if (reading_) OperationError(SReadingIsInProgress);
    pending = readerSide_.Pending();
    if (!pending) result = ReadResultLocked(error);
  }
  if (error) std::rethrow_exception(error);
  return !pending;
}

TQsReadResult TQsPipe::Read(uint32_t timeout, TQsCancellationToken* token) {
  TQsReadResult result;
  bool pending;
  if (TryRead(result, token, pending)) return result;
  // Nothing was ready, so wait until the writer commits or completes, or until a cancel.
  // GetReadResult then tests the state afresh under the lock.
  LinkToken(readerSide_, token);
  WaitSide(readerSide_, timeout, SReadingTimedOut);
  return GetReadResult();
}

TQsReadResult TQsPipe::GetReadResult() {
  TQsReadResult result;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (readerSide_.Has(psCompleted)) OperationError(SReadingAfterCompleted);
    if (readerSide_.Pending()) OperationError(SGetResultBeforeCompleted);
    result = ReadResultLocked(error);
  }
  TQsCancellationToken* token = UnlinkToken(readerSide_);
  if (error) std::rethrow_exception(error);
  // Only a cancelled result raises: it began a tentative read, so the bytes stay.
  if (token && result.IsCanceled) token->ThrowIfCancellationRequested();
  return result;
}

// Bytes before consumed are given up; those up to examined were looked at but may still be needed.
// With 100 bytes, consumed at 20 and examined at 100 keeps 80 and makes the next read wait for
// more, while examined at 60 lets it return at once.
void TQsPipe::AdvanceTo(TQsSequencePosition consumed, TQsSequencePosition examined) {
  if (consumed.Segment && examined.Segment && examined.Absolute() < consumed.Absolute())
    OperationError(SInvalidExaminedOrConsumedPosition);
  TContinuation writerContinuation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (readerSide_.Has(psCompleted)) OperationError(SReadingAfterCompleted);
    // Tested before anything changes, so a refused call leaves the pipe as it was.
    if (!reading_ && !readingTentative_) OperationError(SNoReadingOperationToComplete);
    if (consumed.Segment && !readHead_) OperationError(SAdvanceToInvalidCursor);
    // Worked out before readTail_ may change below; it decides whether the next read has to wait.
    const bool examinedEverything = examined.Segment == readTail_ && examined.Index == readTailIndex_;
    if (examined.Segment && lastExaminedIndex_ != -1) {
      // The writer's limit counts bytes not yet examined, so a reader that needs more data before
      // it can consume does not block the writer. With 100 bytes and a last index of 0, examined
      // at 60 leaves 40, and the next call counts from 60.
      const int64_t examinedBytes = examined.Absolute() - lastExaminedIndex_;
      if (examinedBytes < 0 || examinedBytes > unconsumedBytes_) OperationError(SInvalidExaminedPosition);
      const int64_t old = unconsumedBytes_;
      unconsumedBytes_ -= examinedBytes;
      lastExaminedIndex_ = examined.Absolute();
      // Releases the writer on the way down through the limit: with 50, going from 80 to 40 does
      // it, and from 40 to 10 does not.
      if (old >= resumeWriterThreshold_ && unconsumedBytes_ < resumeWriterThreshold_) {
        writerSide_.Release();
        writerContinuation = std::exchange(writerSide_.Continuation, nullptr);
      }
    }
    // Segments in front of returnEnd are given back below. Without a consumed position it stays at
    // the head, and none are.
    TQsBufferSegment* returnEnd = readHead_;
    if (TQsBufferSegment* s = consumed.Segment) {
      bool moveOn = false;
      readHead_ = s;
      readHeadIndex_ = consumed.Index;
      // Read to its end, and the writer has moved on to a later segment, so this one can go.
      if (consumed.Index == s->End() && s != writeHead_) {
        moveOn = true;
      } else if (consumed.Index == s->End() && writeHeadBytesBuffered_ == 0) {
        if (writing_) {
          // The writer holds memory of this segment: it stays, renumbered from 0.
          s->SetRunningIndex(0);
          // With the running index at 0, the tail's absolute position is its index alone, and the
          // next examined count must start from there.
          lastExaminedIndex_ = readTailIndex_;
        } else {
          // The writer holds no memory here, so the head is dropped as well, and the next
          // MakeRoomLocked starts a new chain.
          writeHead_ = nullptr;
          writeHeadMemory_ = {};
          moveOn = true;
        }
      }
      returnEnd = s;
      if (moveOn) {
        readHead_ = s->Next();
        readHeadIndex_ = 0;
        // The next segment may hold nothing committed yet, or may not exist. Moving the tail along
        // with the head keeps the range empty, not reversed.
        if (readTail_ == s) {
          readTail_ = readHead_;
          readTailIndex_ = 0;
        }
        returnEnd = readHead_;
      }
    }
    // Once the writer has completed, no more bytes will come, so the reader must not wait and can
    // see IsCompleted.
    if (examinedEverything && !writerSide_.Has(psCompleted)) readerSide_.Wait();
    // A null returnEnd gives back the whole chain.
    while (!segments_.empty() && segments_.front().get() != returnEnd) {
      std::unique_ptr<TQsBufferSegment> segment = std::move(segments_.front());
      segments_.pop_front();
      ReturnSegmentLocked(std::move(segment));
    }
    reading_ = readingTentative_ = false;
  }
  Run(writerContinuation);
}

// Both sides

void TQsPipe::Cancel(TSide& side) {
  TContinuation continuation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Kept in the state as well as signalled, so a cancel made before the wait starts is still
    // reported by the next result.
    side.State |= psCanceled;
    side.Event->SetEvent();
    continuation = std::exchange(side.Continuation, nullptr);
  }
  Run(continuation);
}

void TQsPipe::CompleteReader(std::exception_ptr error) {
  TCompletion callback;
  TContinuation continuation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    reading_ = false;
    readerSide_.Error = std::move(error);
    readerSide_.State |= psCompleted;
    // A paused writer has to be woken here, as no further AdvanceTo will do it.
    writerSide_.Release();
    // The end that completes second frees the segments; until then the other end may still be
    // using them.
    if (writerSide_.Has(psCompleted)) ReleaseSegmentsLocked();
    callback = std::exchange(readerSide_.Completed, nullptr);
    // A registered callback gets the error in place of the next flush, which would otherwise
    // rethrow it.
    if (callback) error = std::exchange(readerSide_.Error, nullptr);
    continuation = std::exchange(writerSide_.Continuation, nullptr);
  }
  if (callback) callback(error);
  Run(continuation);
}

void TQsPipe::CompleteWriter(std::exception_ptr error) {
  TCompletion callback;
  TContinuation continuation;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Publishes bytes that were advanced but not flushed, so the reader still gets them.
    CommitLocked();
    writerSide_.Error = std::move(error);
    writerSide_.State |= psCompleted;
    readerSide_.Release();
    if (readerSide_.Has(psCompleted)) ReleaseSegmentsLocked();
    callback = std::exchange(writerSide_.Completed, nullptr);
    if (callback) error = std::exchange(writerSide_.Error, nullptr);
    continuation = std::exchange(readerSide_.Continuation, nullptr);
  }
  if (callback) callback(error);
  Run(continuation);
}

void TQsPipe::RegisterCallback(TSide& side, TContinuation continuation) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Tested and stored under one lock, so a release can't slip in between and leave the
    // continuation waiting. A new registration replaces the stored one; if the side isn't waiting,
    // the continuation runs in the calling thread.
    if (side.Pending()) {
      side.Continuation = std::move(continuation);
      return;
    }
  }
  Run(continuation);
}

void TQsPipe::OnCompleted(TSide& watched, TCompletion callback) {
  if (!callback) ArgumentError(u"Event");
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!watched.Has(psCompleted)) {
      watched.Completed = std::move(callback);
      return;
    }
  }
  // The side has already completed. Its error, if it has one, isn't passed here but stays for the
  // other end's next read or flush.
  callback(nullptr);
}

// Reader and writer ends

bool TQsPipeReader::TryRead(TQsReadResult& result) {
  bool pending;
  return pipe_->TryRead(result, nullptr, pending);
}
TQsReadResult TQsPipeReader::Read(uint32_t timeout, TQsCancellationToken* token) { return pipe_->Read(timeout, token); }
// Bytes after consumed count as not examined, so if there are some left, the next read returns
// them without waiting.
void TQsPipeReader::AdvanceTo(TQsSequencePosition consumed) { pipe_->AdvanceTo(consumed, consumed); }
void TQsPipeReader::AdvanceTo(TQsSequencePosition consumed, TQsSequencePosition examined) {
  pipe_->AdvanceTo(consumed, examined);
}
void TQsPipeReader::CancelPendingRead() { pipe_->Cancel(pipe_->readerSide_); }
void TQsPipeReader::Complete(std::exception_ptr error) { pipe_->CompleteReader(std::move(error)); }
void TQsPipeReader::OnWriterCompleted(TCompletion callback) {
  pipe_->OnCompleted(pipe_->writerSide_, std::move(callback));
}
void TQsPipeReader::RegisterReadCallback(TContinuation continuation) {
  pipe_->RegisterCallback(pipe_->readerSide_, std::move(continuation));
}
TQsReadResult TQsPipeReader::GetReadResult() { return pipe_->GetReadResult(); }

TQsMemorySlice TQsPipeWriter::GetMemory(int32_t sizeHint) { return pipe_->GetMemory(sizeHint); }
void TQsPipeWriter::Advance(int32_t count) { pipe_->Advance(count); }
TQsFlushResult TQsPipeWriter::Flush(uint32_t timeout, TQsCancellationToken* token) {
  return pipe_->Flush(timeout, token);
}
TQsFlushResult TQsPipeWriter::Write(const TQsMemorySlice& source, uint32_t timeout, TQsCancellationToken* token) {
  return pipe_->Write(source, timeout, token);
}
void TQsPipeWriter::CancelPendingFlush() { pipe_->Cancel(pipe_->writerSide_); }
void TQsPipeWriter::Complete(std::exception_ptr error) { pipe_->CompleteWriter(std::move(error)); }
void TQsPipeWriter::OnReaderCompleted(TCompletion callback) {
  pipe_->OnCompleted(pipe_->readerSide_, std::move(callback));
}
void TQsPipeWriter::RegisterFlushCallback(TContinuation continuation) {
  pipe_->RegisterCallback(pipe_->writerSide_, std::move(continuation));
}
TQsFlushResult TQsPipeWriter::GetFlushResult() { return pipe_->GetFlushResult(); }

// ---------------------------------------------------------------------------
// Writer stream and duplex pipes

TQsPipeWriterStream::TQsPipeWriterStream(TQsPipeWriter* writer) : writer_(writer) {
  if (!writer) ArgumentError(u"PipeWriter");
}

int64_t TQsPipeWriterStream::Read(void*, int64_t) { throw Exception(u"The stream is write-only"); }

// Fills pipe memory without a flush: the reader sees the bytes after a later Flush or Complete,
// and the pause threshold doesn't hold this call up.
int64_t TQsPipeWriterStream::Write(const void* buffer, int64_t count) {
  const auto* from = static_cast<const uint8_t*>(buffer);
  for (int64_t left = count; left > 0;) {
    const TQsMemorySlice memory = writer_->GetMemory(0);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, memory.Count));
    std::memcpy(memory.Ptr(), from, n);
    writer_->Advance(n);
    from += n;
    left -= n;
  }
  return count;
}

std::pair<std::unique_ptr<TQsDuplexPipe>, std::unique_ptr<TQsDuplexPipe>> TQsDuplexPipe::CreatePair(
    const TQsPipeOptions& options) {
  std::unique_ptr<TQsDuplexPipe> first(new TQsDuplexPipe), second(new TQsDuplexPipe);
  first->pipe_ = std::make_unique<TQsPipe>(options);
  second->pipe_ = std::make_unique<TQsPipe>(options);
  // Each end owns the pipe it reads from and writes into the other's, so an end's output must not
  // be used after its peer is destroyed.
  first->input_ = first->pipe_->Reader();
  first->output_ = second->pipe_->Writer();
  second->input_ = second->pipe_->Reader();
  second->output_ = first->pipe_->Writer();
  return {std::move(first), std::move(second)};
}
