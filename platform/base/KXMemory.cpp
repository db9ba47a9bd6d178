#include "base/KXMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kxmem {

namespace {

size_t PageRounded(size_t size) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// A mapping of length bytes with every page faulted in (zero-filled by the kernel);
// nullptr when there is no memory.
void* MapPopulated(size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_WRITE
  // Every page at once: a few calls instead of a fault per page as rows fill them (a
  // kernel without it leaves them to be faulted in as before).
  madvise(p, length, MADV_POPULATE_WRITE);
#endif
  return p;
}

// Buffers that fill with rows ask for the same few lengths again and again (record
// chunks and string heap pages at their largest): a thread of its own maps and faults
// in the next one of a length while the rows go into the last, so that the kernel's
// zero-filling runs beside the fetch instead of in it. At most kReady mappings wait
// (the latest lengths asked); lengths above kMaxPrepared (a growing vector's) are not
// prepared. The thread starts at the first large allocation; at exit it is stopped and
// joined and the mappings it prepared are unmapped, so that none is left behind (large
// allocations after that map their own).
class TPreparedMappings {
 public:
  static constexpr size_t kReady = 2;
  static constexpr size_t kMaxPrepared = size_t(4) << 20;

  // A prepared mapping of length, or nullptr; asks for the next one either way.
  void* Take(size_t length) {
    if (length > kMaxPrepared) return nullptr;
    void* p = nullptr;
    std::vector<TMapping> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopped_) return nullptr;
      for (auto it = ready_.begin(); it != ready_.end(); ++it)
        if (it->Length == length) {
          p = it->Address;
          ready_.erase(it);
          break;
        }
      // The newest length asked for replaces the oldest one waiting.
      if (wanted_.size() == kReady) wanted_.pop_front();
      wanted_.push_back(length);
      while (ready_.size() >= kReady) {
        dropped.push_back(ready_.front());
        ready_.pop_front();
      }
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
        owner_ = getpid();
        std::atexit(StopAtExit);
      }
    }
    for (const TMapping& m : dropped) munmap(m.Address, m.Length);
    wake_.notify_one();
    return p;
  }

  // Ends the thread and unmaps what waits; Take prepares nothing after it.
  void Stop() noexcept {
    std::thread thread;
    pid_t owner;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
      thread.swap(thread_);
      owner = owner_;
    }
    wake_.notify_one();
    if (thread.joinable()) {
      if (getpid() == owner) {
        thread.join();
      } else {
        // A forked child has no such thread to wait for: its handle is put aside, never
        // joined nor destroyed.
        alignas(std::thread) static unsigned char orphan[sizeof(std::thread)];
        new (orphan) std::thread(std::move(thread));
      }
    }
    std::deque<TMapping> ready;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ready.swap(ready_);
    }
    for (const TMapping& m : ready) munmap(m.Address, m.Length);
  }

 private:
  struct TMapping {
    void* Address;
    size_t Length;
  };

  static void StopAtExit();

  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopped_ || !wanted_.empty(); });
      if (stopped_) return;
      const size_t length = wanted_.front();
      wanted_.pop_front();
      guard.unlock();
      void* p = MapPopulated(length);
      guard.lock();
      if (!p) continue;
      if (stopped_ || ready_.size() >= kReady) {
        guard.unlock();
        munmap(p, length);
        guard.lock();
        continue;
      }
      ready_.push_back(TMapping{p, length});
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<TMapping> ready_;  // under lock_
  std::deque<size_t> wanted_;   // under lock_: the lengths to prepare, oldest first
  bool stopped_ = false;        // under lock_
  std::thread thread_;
  pid_t owner_ = 0;             // under lock_: the process the thread runs in
};

TPreparedMappings& Prepared() {
  // Never destroyed: an allocation may come during the destruction of other statics
  // (after the stop it maps its own).
  static TPreparedMappings* prepared = new TPreparedMappings;
  return *prepared;
}

void TPreparedMappings::StopAtExit() { Prepared().Stop(); }

}  // namespace

void* Alloc(size_t size, bool zeroed) {
  if (size < kLargeSize) {
    void* p = zeroed ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (size > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t length = PageRounded(size);
  void* p = Prepared().Take(length);
  if (!p) p = MapPopulated(length);
  if (!p) throw std::bad_alloc();
  return p;
}

void Free(void* p, size_t size) noexcept {
  if (!p) return;
  if (size < kLargeSize)
    std::free(p);
  else
    munmap(p, PageRounded(size));
}

}  // namespace kxmem
