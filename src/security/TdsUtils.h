// Small services the security library leans on: cloneable objects in owning,
// class-checked lists, a text collection, stream ranges, text and hex helpers,
// wildcard masks, locks, line input and output, the logger, the exception
// cloner, the charset table, the zlib compressor and the TCP listener thread.
//
// Until the platform's streams, string lists and critical sections are in,
// the interfaces below use std::istream / std::ostream, std::vector<String>
// and std::recursive_mutex in their place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/KXSockets.h"

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"
#include "security/TdsSSLConsts.h"

// ---------------------------------------------------------------------------
// Cloneable objects and owning lists

class TQsCloneableObject;

// A class reference: the class's name and a test for "an instance of it or of
// a descendant". Made with TQsClassRef::Of<T>().
struct TQsClassRef {
  std::u16string_view Name;
  bool (*IsInstance)(const TQsCloneableObject* object);

  template <class T>
  static constexpr TQsClassRef Of() {
    return {T::StaticClassName(),
            [](const TQsCloneableObject* o) { return dynamic_cast<const T*>(o) != nullptr; }};
  }
};

// Declares a class's name for ClassName() and TQsClassRef. Put it in the public
// section of every concrete subclass of TQsCloneableObject.
#define QS_CLASS_NAME(Name)                                                   \
  static constexpr std::u16string_view StaticClassName() { return u"" #Name; } \
  String ClassName() const override { return String(StaticClassName()); }

class TQsCloneableObject {
 public:
  virtual ~TQsCloneableObject() = default;
  static constexpr std::u16string_view StaticClassName() { return u"TQsCloneableObject"; }
  virtual String ClassName() const { return String(StaticClassName()); }

  // A deep copy of the same class.
  virtual std::unique_ptr<TQsCloneableObject> Clone() const = 0;
  // Copies the content of a compatible object; others go to RaiseAssignError.
  virtual void Assign(const TQsCloneableObject* source) = 0;

 protected:
  TQsCloneableObject() = default;
  TQsCloneableObject(const TQsCloneableObject&) = default;
  TQsCloneableObject& operator=(const TQsCloneableObject&) = default;
  // seAssignError "Cannot assign a <source class> to a <this class>" ("nil" for no source).
  [[noreturn]] void RaiseAssignError(const TQsCloneableObject* source) const;
};

// Owning list of cloneable objects of one class (ItemClass or a descendant).
// Every object it drops is freed.
class TQsObjectList {
 public:
  TQsObjectList() = default;
  virtual ~TQsObjectList() = default;
  TQsObjectList(const TQsObjectList&) = delete;
  TQsObjectList& operator=(const TQsObjectList&) = delete;

  virtual TQsClassRef ItemClass() const { return TQsClassRef::Of<TQsCloneableObject>(); }
  // Replaces the content by clones of the source's items, in order. The source's
  // items are checked against ItemClass first; on failure nothing changes.
  virtual void Assign(const TQsObjectList* source);

  int Add(std::unique_ptr<TQsCloneableObject> item);
  void Insert(int index, std::unique_ptr<TQsCloneableObject> item);
  void SetItem(int index, std::unique_ptr<TQsCloneableObject> item);
  void Delete(int index);
  // Frees the item and returns its former index (-1 when not in the list).
  int Remove(const TQsCloneableObject* item);
  int IndexOf(const TQsCloneableObject* item) const;
  TQsCloneableObject* GetItem(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }

 protected:
  // seInvalidObjectClass naming ItemClass and the item's class; an absent item
  // is refused with seInvalidInputArgs.
  void CheckItemClass(const TQsCloneableObject* item) const;

 private:
  void CheckIndex(int index, int limit) const;
  std::vector<std::unique_ptr<TQsCloneableObject>> items_;
};

// A list typed to T: ItemClass is T and items come back as T.
template <class T>
class TQsTypedObjectList : public TQsObjectList {
 public:
  TQsClassRef ItemClass() const override { return TQsClassRef::Of<T>(); }
  T* Items(int index) const { return static_cast<T*>(GetItem(index)); }
};

// ---------------------------------------------------------------------------
// Text collection (design-time list properties)

class TQsStringCollection;

class TQsStringItem {
 public:
  virtual ~TQsStringItem() = default;
  virtual String GetValue() const { return String(); }
  virtual void SetValue(const String&) {}
  TQsStringCollection* Collection() const { return collection_; }

 protected:
  // Subclasses call it when their value changed.
  void Changed();

 private:
  friend class TQsStringCollection;
  TQsStringCollection* collection_ = nullptr;
};

class TQsStringCollection {
 public:
  using TItemFactory = std::function<std::unique_ptr<TQsStringItem>()>;
  explicit TQsStringCollection(TItemFactory itemClass);
  TQsStringCollection(const TQsStringCollection&) = delete;
  TQsStringCollection& operator=(const TQsStringCollection&) = delete;

  TQsStringItem* Add();
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TQsStringItem* Items(int index) const;
  // Copies the items' values.
  void Assign(const TQsStringCollection& source);

  // Item values joined with ",".
  String AsString() const;
  // Items from the text split at ","; parts are trimmed; a trailing "," adds
  // no item. An unchanged text changes nothing.
  void SetAsString(const String& value);

  // Called after any change (item absent when the whole collection changed).
  virtual void Update(TQsStringItem* item);
  virtual ~TQsStringCollection() = default;

  std::function<void(TQsStringCollection* sender, TQsStringItem* item)> OnChanged;

 private:
  TQsStringItem* AddItem();
  TItemFactory itemClass_;
  std::vector<std::unique_ptr<TQsStringItem>> items_;
  int updating_ = 0;
};

// Where a value lies in a stream; reads nothing itself. The stream is not owned.
class TQsStreamRange {
 public:
  TQsStreamRange() = default;
  TQsStreamRange(std::istream* stream, int64_t offset, int64_t count) { Set(stream, offset, count); }
  void Set(std::istream* stream, int64_t offset, int64_t count);
  // seInvalidInputArgs when absent.
  void Assign(const TQsStreamRange* source);
  std::istream* Stream() const { return stream_; }
  int64_t Offset() const { return offset_; }
  int64_t Count() const { return count_; }

 private:
  std::istream* stream_ = nullptr;
  int64_t offset_ = 0;
  int64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Text and hex

// Parts between separators; a trailing separator gives no empty last part.
std::vector<String> SplitString(std::u16string_view text, WideChar separator);
// Clears the list, then adds the non-empty parts (trimmed when trim is set).
// An absent list raises seInvalidInputArgs.
void SplitStringToList(std::vector<String>* list, std::u16string_view text, WideChar separator,
                       bool trim);
String RemoveSpaces(std::u16string_view text);
String BytesToHex(const TBytes& bytes);
// The first character of separator goes between octets.
String BytesToHex(const TBytes& bytes, std::u16string_view separator);
// Half the text's length (rounded up) octets; an odd length makes the first
// character an octet alone. Conversion stops at the first pair with a
// character outside "0".."f"; the remaining octets stay 0.
TBytes HexToBytes(std::u16string_view text);
bool IsLatinLetter(WideChar c);

// ---------------------------------------------------------------------------
// Wildcard masks: "*", "?", "[a-z]", "[!a-z]"; letters a-z match either case.

class TQsMask {
 public:
  // Raises Exception "'<mask>' is an invalid mask at (<position>)" on a bad mask.
  explicit TQsMask(std::u16string_view mask);
  ~TQsMask();
  TQsMask(const TQsMask&) = delete;
  TQsMask& operator=(const TQsMask&) = delete;
  bool Matches(std::u16string_view text) const;

  static constexpr int kMaxWildcards = 30;

 private:
  struct TQsMaskState;
  std::vector<TQsMaskState> states_;
};

bool MatchesMask(std::u16string_view text, std::u16string_view mask);

// ---------------------------------------------------------------------------
// Locks

void LockSection(std::recursive_mutex& section);
void UnlockSection(std::recursive_mutex& section);

// A re-entrant lock whose entry waits at most a given time.
class TQsTimedLock {
 public:
  // True when the calling thread now holds the lock (again, when it already did).
  bool TryEnter(uint32_t timeoutMs);
  // The calling thread must hold the lock.
  void Leave();

 private:
  std::mutex section_;
  std::condition_variable released_;
  int recursion_ = 0;
  uint64_t owner_ = 0;
};

// ---------------------------------------------------------------------------
// Line input and output in the default encoding (UTF-8)

class TQsStreamLines {
 public:
  // Octets up to LF or the end; the LF is consumed, a CR before it stays.
  static String ReadLine(std::istream& stream);
  // The text's octets, then LF.
  static void WriteLine(std::ostream& stream, std::u16string_view text);
};

// ---------------------------------------------------------------------------
// Logging

class TQsLogger {
 public:
  using TTextHandler = std::function<void(TQsLogger* sender, const String& text)>;
  using TExceptionHandler =
      std::function<void(TQsLogger* sender, const String& text, const Exception* exception)>;
  virtual ~TQsLogger() = default;

  virtual void LogText1(const String& text);
  virtual void LogText2(const String& text);
  virtual void LogText3(const String& text);
  virtual void LogException(const String& text, const Exception* exception);

  TTextHandler OnLogText1;
  TTextHandler OnLogText2;
  TTextHandler OnLogText3;
  TExceptionHandler OnLogException;

 private:
  void Call(const TTextHandler& handler, const String& text);
  std::recursive_mutex section_;
};

// The library's logger; no handlers are assigned by the library itself.
TQsLogger* DefaultLogger();

// Entry points that do nothing when the logger is absent.
class TQsLogHelper {
 public:
  static void LogText1(TQsLogger* logger, const String& text);
  static void LogText1(TQsLogger* logger, std::u16string_view format, std::initializer_list<TVarRec> args);
  static void LogText2(TQsLogger* logger, const String& text);
  static void LogText2(TQsLogger* logger, std::u16string_view format, std::initializer_list<TVarRec> args);
  static void LogText3(TQsLogger* logger, const String& text);
  static void LogText3(TQsLogger* logger, std::u16string_view format, std::initializer_list<TVarRec> args);
  // With an exception the text gets CR LF and the exception's message appended.
  static void LogException(TQsLogger* logger, const String& text, const Exception* exception);
  static void LogException(TQsLogger* logger, std::u16string_view format,
                           std::initializer_list<TVarRec> args, const Exception* exception);
};

// ---------------------------------------------------------------------------
// Other

// A copy of the exception for raising again elsewhere, chosen by exact class:
// an EQsError is cloned with its code; any other class becomes a plain
// Exception with the same message. Absent gives absent.
std::unique_ptr<Exception> CloneException(const Exception* exception);

struct TQsCharsetCodePage {
  std::u16string_view Name;
  int CodePage;
};
// Row 0 is empty; the other rows are charset names and aliases, grouped by charset.
extern const std::span<const TQsCharsetCodePage> CharsetCodePages;
// Code page of the first row whose name equals the name (ASCII case ignored);
// 0 when the name is empty or in no row.
int CodePageFromCharsetName(std::u16string_view name);

uint64_t GetCurrentThreadID();
int GetLastOSError();
// The local time zone's current offset from UTC, in days.
double LocalUtcOffsetDays();

// ---------------------------------------------------------------------------
// zlib compressor (zlib stream format, default level)

class IQsCompressor {
 public:
  using TWriteHandler = std::function<void(const uint8_t* buffer, int count)>;
  // Fills at most room octets and returns the number read; 0 or less ends the input.
  using TReadHandler = std::function<int(uint8_t* buffer, int room)>;
  virtual ~IQsCompressor() = default;

  // Compresses sourceCount octets into the room of destCount octets; destCount
  // becomes the octets produced. Consecutive calls form one stream; flush makes
  // the output so far decompressible at once. A too small destination raises
  // EQsError (seInvalidInputArgs).
  virtual void Compress(const uint8_t* source, int sourceOffset, int sourceCount, uint8_t* dest,
                        int destOffset, int& destCount, bool flush) = 0;
  // Inflates; sourceOffset/sourceCount advance past what was consumed, destCount
  // becomes the octets produced. True when all input was consumed; with input
  // left the caller calls again with more room. Damaged data raises EQsError
  // (seWrongDataFormat).
  virtual bool Decompress(const uint8_t* source, int& sourceOffset, int& sourceCount, uint8_t* dest,
                          int destOffset, int& destCount) = 0;
  // The rest of the source as one complete zlib stream, handed out in pieces.
  virtual void CompressStream(std::istream& source, const TWriteHandler& write) = 0;
  // Inflates what the handler supplies into the destination.
  virtual void DecompressStream(std::ostream& dest, const TReadHandler& read) = 0;
};

class TQsCompressor : public IQsCompressor {
 public:
  TQsCompressor();
  ~TQsCompressor() override;
  TQsCompressor(const TQsCompressor&) = delete;
  TQsCompressor& operator=(const TQsCompressor&) = delete;

  void Compress(const uint8_t* source, int sourceOffset, int sourceCount, uint8_t* dest,
                int destOffset, int& destCount, bool flush) override;
  bool Decompress(const uint8_t* source, int& sourceOffset, int& sourceCount, uint8_t* dest,
                  int destOffset, int& destCount) override;
  void CompressStream(std::istream& source, const TWriteHandler& write) override;
  void DecompressStream(std::ostream& dest, const TReadHandler& read) override;

  static constexpr int kInputBufferSize = 0x8000;
  static constexpr int kOutputBufferSize = 0x8400;

 private:
  struct TZStreams;
  std::unique_ptr<TZStreams> streams_;
  TBytes input_;
  TBytes output_;
};

// ---------------------------------------------------------------------------
// TCP listener thread

class TQsListenerThread;

struct TQsListenerEvents {
  std::function<void(TQsListenerThread* thread)> OnStart;
  std::function<void(TQsListenerThread* thread)> OnStop;
  // The connection belongs to the handler; without a handler it is closed.
  std::function<void(TQsListenerThread* thread, std::unique_ptr<TKXVioTcp> connection)> OnAccept;
  // A failure inside one accept round; the loop goes on.
  std::function<void(TQsListenerThread* thread, const std::exception& error)> OnError;
  // True ends the loop.
  std::function<bool(TQsListenerThread* thread)> OnTerminationQuery;
};

// A thread that listens on a TCP port and hands each accepted connection to
// OnAccept. Every handler runs on the listener's own thread. Created listening
// and running; it runs until terminated or until OnTerminationQuery answers true,
// and ends with the transport closed.
class TQsListenerThread {
 public:
  // Binds, sets SO_KEEPALIVE as keepAlive says, listens with the backlog and starts
  // the thread. A bind or listen failure (SocketException) leaves the constructor and
  // starts nothing. Port 0 lets the system pick (see Transport()->LocalPort()).
  TQsListenerThread(const TQsListenerEvents& events, const String& bindAddress, int port,
                    TIPVersion ipVersion, int receiveTimeout, bool keepAlive, int backlog);
  // Terminates, waits for the thread and frees the transport.
  ~TQsListenerThread();
  TQsListenerThread(const TQsListenerThread&) = delete;
  TQsListenerThread& operator=(const TQsListenerThread&) = delete;

  // Asks the loop to end and closes the transport, which wakes a blocked wait.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // The body has ended (OnStop has run).
  bool Finished() const { return finished_.load(); }
  // Waits for the body to end (not from a handler).
  void WaitFor();
  // An exception that left the body (from OnStart or OnStop), once Finished.
  std::exception_ptr FatalException() const;
  TKXVioTcp* Transport() const { return transport_.get(); }

 private:
  void Execute();
  void AcceptLoop();
  void AcceptOne();

  const TQsListenerEvents events_;
  const std::unique_ptr<TKXVioTcp> transport_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;
  std::mutex joinLock_;
  std::thread thread_;
};
