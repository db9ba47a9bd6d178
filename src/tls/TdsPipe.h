// A single-producer, single-consumer byte pipe over pooled memory segments.
// The writer obtains memory, fills it, advances and flushes; the reader gets
// the flushed bytes as a read-only sequence of segments, reports how far it
// consumed and examined, and the pipe recycles the consumed segments.
// Blocks come from a process-wide pool of four bucket sizes.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/KXCancellation.h"
#include "rtl/RtlStreams.h"
#include "rtl/RtlSync.h"

inline constexpr std::u16string_view SPositionOutOfRange = u"Position out of range";
inline constexpr std::u16string_view SEndPositionNotReached =
    u"End position was not reached during enumeration";
inline constexpr std::u16string_view SWritingAfterCompleted =
    u"Writing is not allowed after writer was completed";
inline constexpr std::u16string_view SReadingAfterCompleted =
    u"Reading is not allowed after reader was completed";
inline constexpr std::u16string_view SInvalidExaminedOrConsumedPosition =
    u"The examined position must be greater than or equal to the consumed position";
inline constexpr std::u16string_view SInvalidExaminedPosition =
    u"The examined position cannot be less than the previously examined position";
inline constexpr std::u16string_view SAdvanceToInvalidCursor =
    u"The PipeReader has already advanced past the provided position";
inline constexpr std::u16string_view SReadingIsInProgress = u"Reading is already in progress";
inline constexpr std::u16string_view SGetResultBeforeCompleted =
    u"Can not GetResult unless awaiter is completed";
inline constexpr std::u16string_view SReaderAndWriterHasToBeCompleted =
    u"Both reader and writer has to be completed to be able to reset the pipe";
inline constexpr std::u16string_view SNoReadingOperationToComplete = u"No reading operation to complete";
inline constexpr std::u16string_view SReadingTimedOut = u"The reading timed out after %d milliseconds";
inline constexpr std::u16string_view SWritingTimedOut = u"The writing timed out after %d milliseconds";
inline constexpr std::u16string_view SInternalError = u"Internal Error";

// ---------------------------------------------------------------------------
// Memory slices and the block pool

// Count bytes at Data + Offset; the empty slice is (null, 0, 0).
struct TQsMemorySlice {
  uint8_t* Data = nullptr;
  int32_t Offset = 0;
  int32_t Count = 0;
  uint8_t* Ptr() const { return Data + Offset; }
};

class TQsMemorySliceHelper {
 public:
  // Index relative to the searched range, -1 when absent or for a null slice.
  static int32_t IndexOf(const TQsMemorySlice& slice, uint8_t value);
  static int32_t IndexOf(const TQsMemorySlice& slice, int32_t start, int32_t count, uint8_t value);
  // ArgumentException "Offset" outside the slice.
  static TQsMemorySlice Slice(const TQsMemorySlice& slice, int32_t start, int32_t length);
  static TQsMemorySlice Slice(const TQsMemorySlice& slice, int32_t start);
  // ArgumentException "Memory" for null data, "Destination too short".
  static void CopyTo(const TQsMemorySlice& source, const TQsMemorySlice& destination);
  static void CopyTo(const uint8_t* source, int32_t count, const TQsMemorySlice& destination);
  // The caller guarantees Offset + Count within the slice.
  static void CopyTo(const TQsMemorySlice& source, int32_t offset, uint8_t* destination, int32_t count);
};

struct TQsPooledBlock {
  uint8_t* Pointer = nullptr;
  int32_t Size = 0;
};

// Buckets of 4096, 16384, 32768 and 65536 bytes, at most 64 blocks each.
// Safe from any thread.
class TQsBlockPool {
 public:
  static constexpr int32_t kBucketSizes[4] = {4096, 16384, 32768, 65536};
  static constexpr int kSlots = 64;

  TQsBlockPool() = default;
  ~TQsBlockPool();
  TQsBlockPool(const TQsBlockPool&) = delete;
  TQsBlockPool& operator=(const TQsBlockPool&) = delete;

  // A block of the first bucket size not below Size, else of exactly Size bytes.
  TQsPooledBlock Rent(int32_t size);
  // Pools a bucket-sized block while its bucket has room, frees it otherwise.
  void Return(TQsPooledBlock block);

  // The process's pool; null once it has been freed at exit.
  static TQsBlockPool* Global();

 private:
  struct TBucket {
    TQsPooledBlock Slots[kSlots];
    int Count = 0;
  };
  static int BucketOf(int32_t size);
  TBucket buckets_[4];
  std::mutex lock_;
};

// ---------------------------------------------------------------------------
// Segments

class TQsBufferSegment {
 public:
  TQsBufferSegment() = default;
  ~TQsBufferSegment() { ResetMemory(); }
  TQsBufferSegment(const TQsBufferSegment&) = delete;
  TQsBufferSegment& operator=(const TQsBufferSegment&) = delete;

  // Takes the block; AvailableMemory becomes the whole block, End is kept.
  void SetOwnedMemory(TQsPooledBlock block);
  // Returns the block to the pool (when it still exists) and clears the rest.
  void ResetMemory();
  // Links S and renumbers the running indexes of the segments that follow.
  void SetNext(TQsBufferSegment* segment);
  // ArgumentException beyond the block.
  void SetEnd(int32_t value);
  int32_t WritableBytes() const { return availableMemory_.Count - end_; }

  const TQsMemorySlice& Memory() const { return memory_; }
  const TQsMemorySlice& AvailableMemory() const { return availableMemory_; }
  TQsBufferSegment* Next() const { return next_; }
  int32_t End() const { return end_; }
  int64_t RunningIndex() const { return runningIndex_; }
  void SetRunningIndex(int64_t value) { runningIndex_ = value; }

 private:
  TQsPooledBlock block_;
  TQsMemorySlice memory_;
  TQsMemorySlice availableMemory_;
  TQsBufferSegment* next_ = nullptr;
  int32_t end_ = 0;
  int64_t runningIndex_ = 0;
};

// Free segments, most recently pushed on top; owns what it holds.
class TQsSegmentStack {
 public:
  explicit TQsSegmentStack(int capacity);
  bool TryPop(std::unique_ptr<TQsBufferSegment>& segment);
  void Push(std::unique_ptr<TQsBufferSegment> segment);
  int Count() const { return static_cast<int>(segments_.size()); }

 private:
  std::vector<std::unique_ptr<TQsBufferSegment>> segments_;
};

// ---------------------------------------------------------------------------
// Read-only sequences

struct TQsSequencePosition {
  TQsBufferSegment* Segment = nullptr;
  int32_t Index = 0;
  int64_t Absolute() const { return Segment->RunningIndex() + Index; }
  bool operator==(const TQsSequencePosition&) const = default;
};

// A view from a position in one segment to a position in the same or a later
// segment. It owns no segment and stays valid while the pipe keeps them.
class TQsReadOnlySequence {
 public:
  // ArgumentException for a null segment or a negative index.
  TQsReadOnlySequence(TQsBufferSegment* startSegment, int32_t startIndex, TQsBufferSegment* endSegment,
                      int32_t endIndex);

  int64_t Length() const;
  bool IsEmpty() const { return Length() == 0; }
  bool IsSingleSegment() const { return start_.Segment == end_.Segment; }
  TQsMemorySlice First() const;
  TQsSequencePosition Start() const { return start_; }
  TQsSequencePosition End() const { return end_; }

  // ArgumentException "Offset" for a negative offset or one past the end.
  TQsSequencePosition GetPosition(int64_t offset) const;
  TQsSequencePosition GetPosition(int64_t offset, TQsSequencePosition origin) const;
  // The first byte equal to Value, or the null position.
  TQsSequencePosition PositionOf(uint8_t value) const;
  // The memory at Position and the position of the next piece; false at the end.
  bool TryGet(TQsSequencePosition& position, TQsMemorySlice& memory) const;

  std::unique_ptr<TQsReadOnlySequence> Slice(int64_t start, int64_t length) const;
  std::unique_ptr<TQsReadOnlySequence> Slice(int64_t start, TQsSequencePosition end) const;
  std::unique_ptr<TQsReadOnlySequence> Slice(TQsSequencePosition start, int64_t length) const;
  std::unique_ptr<TQsReadOnlySequence> Slice(TQsSequencePosition start, TQsSequencePosition end) const;
  std::unique_ptr<TQsReadOnlySequence> Slice(TQsSequencePosition start) const;
  std::unique_ptr<TQsReadOnlySequence> Slice(int64_t start) const;

  TBytes ToArray() const;

 private:
  TQsSequencePosition Seek(TQsSequencePosition from, int64_t offset) const;
  // SPositionOutOfRange unless the position lies within the sequence; the
  // null position stands for the start.
  TQsSequencePosition Inside(TQsSequencePosition position) const;
  std::unique_ptr<TQsReadOnlySequence> Between(TQsSequencePosition begin, TQsSequencePosition end) const;
  // The written bytes of Segment from Index, up to the end index in the end segment.
  TQsMemorySlice PieceAt(TQsSequencePosition position) const;

  TQsSequencePosition start_;
  TQsSequencePosition end_;
};

// Reads a sequence (not owned) as a stream.
class TQsSequenceStream : public TStream {
 public:
  // ArgumentException "ReadOnlySequence" for null.
  explicit TQsSequenceStream(const TQsReadOnlySequence* sequence);
  int64_t Read(void* buffer, int64_t count) override;
  // Exception "The stream is read-only".
  int64_t Write(const void* buffer, int64_t count) override;
  // ArgumentException "Offset" for a negative offset; EQsError
  // sePositionMoreSize beyond the size.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return sequence_->Length(); }
  // Exception "The stream is read-only".
  void SetSize(int64_t size) override;

 private:
  const TQsReadOnlySequence* sequence_;
  TQsSequencePosition current_;
  int64_t position_ = 0;
};

// ---------------------------------------------------------------------------
// The pipe

struct TQsPipeOptions {
  int32_t MinimumSegmentSize = 4096;
  // -1: MinimumSegmentSize * 64 and * 16; a pause threshold of 0 never pauses.
  int64_t PauseWriterThreshold = -1;
  int64_t ResumeWriterThreshold = -1;
};

struct TQsReadResult {
  bool IsCanceled = false;
  // The writer has completed.
  bool IsCompleted = false;
  std::unique_ptr<TQsReadOnlySequence> Buffer;
};

struct TQsFlushResult {
  bool IsCanceled = false;
  // The reader has completed.
  bool IsCompleted = false;
};

class TQsPipe;

class TQsPipeReader {
 public:
  using TContinuation = std::function<void()>;
  using TCompletion = std::function<void(const std::exception_ptr& error)>;

  // Never waits: false when a read would have to; otherwise begins a read.
  bool TryRead(TQsReadResult& result);
  // Waits up to Timeout ms (INFINITE: no limit) for data, completion or
  // cancellation; OperationCanceledException on time-out or through Token.
  TQsReadResult Read(uint32_t timeout = INFINITE, TQsCancellationToken* token = nullptr);
  // Ends the read; the one-argument form examines what it consumes.
  void AdvanceTo(TQsSequencePosition consumed);
  void AdvanceTo(TQsSequencePosition consumed, TQsSequencePosition examined);
  void CancelPendingRead();
  void Complete(std::exception_ptr error = nullptr);
  // Runs at once when the writer has already completed.
  void OnWriterCompleted(TCompletion callback);
  // Runs when a read can proceed (at once when it can now), once.
  void RegisterReadCallback(TContinuation continuation);
  TQsReadResult GetReadResult();

 private:
  friend class TQsPipe;
  explicit TQsPipeReader(TQsPipe* pipe) : pipe_(pipe) {}
  TQsPipe* pipe_;
};

class TQsPipeWriter {
 public:
  using TContinuation = TQsPipeReader::TContinuation;
  using TCompletion = TQsPipeReader::TCompletion;

  // At least SizeHint free bytes (at least 1 for 0).
  TQsMemorySlice GetMemory(int32_t sizeHint = 0);
  void Advance(int32_t count);
  // Commits what was advanced and wakes the reader; waits while paused.
  TQsFlushResult Flush(uint32_t timeout = INFINITE, TQsCancellationToken* token = nullptr);
  TQsFlushResult Write(const TQsMemorySlice& source, uint32_t timeout = INFINITE,
                       TQsCancellationToken* token = nullptr);
  void CancelPendingFlush();
  void Complete(std::exception_ptr error = nullptr);
  void OnReaderCompleted(TCompletion callback);
  void RegisterFlushCallback(TContinuation continuation);
  TQsFlushResult GetFlushResult();

 private:
  friend class TQsPipe;
  explicit TQsPipeWriter(TQsPipe* pipe) : pipe_(pipe) {}
  TQsPipe* pipe_;
};

class TQsPipe {
 public:
  explicit TQsPipe(const TQsPipeOptions& options = {});
  ~TQsPipe();
  TQsPipe(const TQsPipe&) = delete;
  TQsPipe& operator=(const TQsPipe&) = delete;

  TQsPipeReader* Reader() const { return reader_.get(); }
  TQsPipeWriter* Writer() const { return writer_.get(); }
  int32_t MinimumSegmentSize() const { return minimumSegmentSize_; }
  int64_t PauseWriterThreshold() const { return pauseWriterThreshold_; }
  int64_t ResumeWriterThreshold() const { return resumeWriterThreshold_; }
  // InvalidOperationException unless both sides have completed.
  void Reset();

 private:
  friend class TQsPipeReader;
  friend class TQsPipeWriter;
  using TContinuation = TQsPipeReader::TContinuation;
  using TCompletion = TQsPipeReader::TCompletion;
  enum TState : unsigned { psWaiting = 1, psCanceled = 2, psCompleted = 4 };
  // Waits of one side: its state, event, continuation, token and completion.
  struct TSide {
    unsigned State = 0;
    std::unique_ptr<TEvent> Event;
    TContinuation Continuation;
    TCompletion Completed;
    std::exception_ptr Error;
    TQsCancellationToken* Token = nullptr;
    int Registration = 0;
    bool Has(unsigned flags) const { return (State & flags) == flags; }
    bool Pending() const { return Has(psWaiting) && !Has(psCanceled); }
    void Wait() { State |= psWaiting; Event->ResetEvent(); }
    void Release() { State &= ~psWaiting; Event->SetEvent(); }
    // A cancellation reported in a result; a side still waiting waits again
    // (its event was set only to report the cancellation).
    void ObserveCancel() {
      if (Has(psCanceled | psWaiting)) Event->ResetEvent();
      State &= ~psCanceled;
    }
  };

  TQsMemorySlice GetMemory(int32_t sizeHint);
  void Advance(int32_t count);
  TQsFlushResult Flush(uint32_t timeout, TQsCancellationToken* token);
  TQsFlushResult Write(const TQsMemorySlice& source, uint32_t timeout, TQsCancellationToken* token);
  TQsFlushResult GetFlushResult();
  bool TryRead(TQsReadResult& result, TQsCancellationToken* token, bool& pending);
  TQsReadResult Read(uint32_t timeout, TQsCancellationToken* token);
  TQsReadResult GetReadResult();
  void AdvanceTo(TQsSequencePosition consumed, TQsSequencePosition examined);
  void Cancel(TSide& side);
  void CompleteReader(std::exception_ptr error);
  void CompleteWriter(std::exception_ptr error);
  void RegisterCallback(TSide& side, TContinuation continuation);
  void OnCompleted(TSide& watched, TCompletion callback);

  // All *Locked operations run under lock_.
  TQsMemorySlice MakeRoomLocked(int32_t sizeHint);
  bool CommitLocked();
  void AdvanceLocked(int32_t count);
  TQsFlushResult FlushResultLocked(std::exception_ptr& error);
  TQsReadResult ReadResultLocked(std::exception_ptr& error);
  void AllocateSegmentLocked(int32_t sizeHint);
  void ReturnSegmentLocked(std::unique_ptr<TQsBufferSegment> segment);
  void ReleaseSegmentsLocked();
  void ResetStateLocked();
  // Waits for the side's event; Timeout raises OperationCanceledException.
  void WaitSide(TSide& side, uint32_t timeout, std::u16string_view timeoutText);
  // Stores a token for a pending wait and links it to Cancel.
  void LinkToken(TSide& side, TQsCancellationToken* token);
  // Takes the side's token out and unlinks it; returns it.
  TQsCancellationToken* UnlinkToken(TSide& side);
  static void Run(const TContinuation& continuation);

  bool disposed_ = false;
  std::mutex lock_;
  int32_t minimumSegmentSize_;
  int64_t pauseWriterThreshold_;
  int64_t resumeWriterThreshold_;
  TSide readerSide_;
  TSide writerSide_;
  bool reading_ = false;
  bool readingTentative_ = false;
  bool writing_ = false;
  std::unique_ptr<TQsPipeReader> reader_;
  std::unique_ptr<TQsPipeWriter> writer_;
  int64_t unconsumedBytes_ = 0;
  int64_t unflushedBytes_ = 0;
  int64_t lastExaminedIndex_ = -1;
  std::unique_ptr<TQsSegmentStack> segmentStack_;
  // Segments in use, oldest first: the read head first, the write head last.
  std::deque<std::unique_ptr<TQsBufferSegment>> segments_;
  TQsBufferSegment* readHead_ = nullptr;
  int32_t readHeadIndex_ = 0;
  TQsBufferSegment* readTail_ = nullptr;
  int32_t readTailIndex_ = 0;
  TQsBufferSegment* writeHead_ = nullptr;
  TQsMemorySlice writeHeadMemory_;
  int32_t writeHeadBytesBuffered_ = 0;
};

// A write-only stream into a pipe writer (not owned); it never flushes.
class TQsPipeWriterStream : public TStream {
 public:
  // ArgumentException "PipeWriter" for null.
  explicit TQsPipeWriterStream(TQsPipeWriter* writer);
  // Exception "The stream is write-only".
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() override { return 0; }
  void SetSize(int64_t) override {}

 private:
  TQsPipeWriter* writer_;
};

// One end of a pair of pipes: reads from its own pipe, writes into the other's.
class TQsDuplexPipe {
 public:
  static std::pair<std::unique_ptr<TQsDuplexPipe>, std::unique_ptr<TQsDuplexPipe>> CreatePair(
      const TQsPipeOptions& options);
  TQsPipe* Pipe() const { return pipe_.get(); }
  TQsPipeReader* Input() const { return input_; }
  TQsPipeWriter* Output() const { return output_; }

 private:
  TQsDuplexPipe() = default;
  std::unique_ptr<TQsPipe> pipe_;
  TQsPipeReader* input_ = nullptr;
  TQsPipeWriter* output_ = nullptr;
};
