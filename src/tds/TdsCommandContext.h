// The message layer of one command: builds requests in its packet writer, sends them
// through the connection's protocol object, reads the response through its packet
// reader and runs the token loop over it (INFO, ERROR, DONE, rows), collecting the
// server's errors for the connector.
//
// The version-specific parts (decoding of each token, type information, values and
// their conversion, requests) are a protocol's context's: the virtual operations here
// are what the loop and the record set call of them. The loop states and DONE rules
// live in TTDSResultState.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/KXBlob.h"
#include "base/KXEncoding.h"
#include "rtl/RtlSync.h"
#include "rtl/RtlVariant.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"
#include "tds/TdsConsts.h"
#include "tds/TdsResultState.h"
#include "tds/TdsTypes.h"
#include "tds/TdsValueConv.h"

enum : uint8_t {
  TDS_TOKEN_RETURNSTATUS = 0x79,
  TDS_TOKEN_ERROR = 0xAA,
  TDS_TOKEN_INFO = 0xAB,
};

// Output parameters: null flag, value and the blob of a parameter item.
using TTDSSetParamNullEvent = std::function<void(int paramIndex, int itemIndex, bool isNull)>;
using TTDSSetParamValueEvent = std::function<void(int paramIndex, int itemIndex, const Variant& value)>;
using TTDSGetParamValueEvent = std::function<const Variant&(int paramIndex, int itemIndex)>;
// The blob of the item; nullptr when it has none.
using TTDSGetParamObjectEvent = std::function<TBlob*(int paramIndex, int itemIndex)>;

// Reads the current row's values straight from the packet reader (a record set's
// plan of its columns); ReadRow consumes the whole row and answers whether further
// rows are wanted. nullBitmap is the NBCROW's null bitmap, nullptr for a ROW.
class TTDSRowReader {
 public:
  virtual ~TTDSRowReader() = default;
  virtual bool ReadRow(const uint8_t* nullBitmap) = 0;
};

class TTDSCommandContext : public TTDSReaderOwner {
 public:
  // A protocol's context passes its own writer; nullptr makes a TTDSPacketWriter.
  explicit TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSPacketWriter> writer = nullptr);
  ~TTDSCommandContext() override;
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

  // --- virtual operations ---
  virtual void SetProtocol(TTDSProtocol* protocol) { protocol_ = protocol; }
  // Status byte of the ATTENTION packet.
  virtual uint8_t GetAttentionStatus() { return 0; }
  virtual const Encoding& GetCollationEncoding(const TTDSCollation& collation) = 0;
  virtual const Encoding& GetTextEncoding(const TTDSCollation& collation) = 0;
  virtual const Encoding& GetClientEncoding() = 0;
  virtual bool GetPadFixedChars() { return false; }
  // One value's length and bytes (sets IsNull); with skip the bytes are passed over.
  virtual void ReadValueData(TTDSColumnInfo& column, TTDSValue& value, bool skip) = 0;
  // ReadValueData reads every value but text-pointer and PLP ones with
  // ReadValueLength: a record set may then read such values in place.
  virtual bool ReadsValuesInPlace() const { return false; }
  // Handles the token in CurrentToken (already consumed); done := true stops the loop.
  // Contract: consume the token completely; a row token with ReadRowToken; read INFO and
  // ERROR with ReadMessageToken; RETURNSTATUS into ReturnStatus then SetReturnStatus;
  // DONE tokens through ProcessDone and DoneStops; raise on an unknown token.
  virtual void ProcessToken(bool& done) = 0;
  // Whether a counting DONE belongs to a row set.
  virtual bool IsSelectCountDone(uint16_t /*status*/, uint16_t /*currentCommand*/) { return state_.HasColumns; }
  // Sends the request writer's contents as one message (WriteMessage).
  virtual void SendMessage(uint8_t packetType, uint8_t status);
  // Writes one whole message from writer on the connection: the transport; a context
  // that sends on an SMP session overrides it. Requests and attentions both pass here.
  virtual void WriteMessage(uint8_t packetType, uint8_t status, TTDSPacketWriter& writer);
  // The SMP session requests go out and responses come in on; -1: the connection itself.
  virtual int SessionId() { return -1; }
  // A date or time value of the column's type and scale, for the record set.
  virtual TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) = 0;
  virtual void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) = 0;
  virtual Variant DecodeSqlVariant(const TTDSValue&) { return Unassigned(); }
  virtual void ExecuteBatch(bool flag) = 0;
  virtual void ExecuteProcByName(const String& name) = 0;
  virtual void ExecutePreparedRpc(int procedureId, int32_t& handle) = 0;
  // Replaces each "?" marker by the name of its parameter entry.
  virtual String RewriteQuestionParams(const String& sql);
  // The lexer the SQL rewriting uses; the TDS 7 context answers the T-SQL one.
  virtual TSQLParserClass ParserClass() const { return CreateParser<TSQLParser>; }

  // --- the reader's owner ---
  void ReadPacketHeader(int& length, bool& endOfMessage) override;
  void ReadPacketData(uint8_t* dest, int count, bool endOfMessage) override;
  TTDSProtocol* Protocol() const override { return protocol_; }

  // --- the response ---
  // After a request: reads up to the first row or the end of the response.
  void BeginResponse();
  // Receives the whole rest of the response into memory and processes it.
  void FinishResponse();
  // Moves to the next result and runs the loop.
  void ProcessResponse();
  // The token loop; the errors it met go to the protocol's OnErrors after the run.
  void ProcessTokens();
  // Runs the loop, rows included, until the response is exhausted.
  void SkipResults();
  // Drops the rest of a response not yet received.
  void DiscardResponse();
  // The connection's stream broke (TTDSProtocol::Broken): nothing more is read from it.
  bool StreamBroken() const;
  // Forgets the rest of the response without reading it (the stream broke).
  void AbandonResponse();
  // Under the lock: reads the current row into values (or passes over it) and runs
  // the loop up to the next row or the end of the row set; whether a row was read.
  bool FetchRow(std::vector<TTDSValue>& values, bool skip);
  // As FetchRow, up to count rows read by reader under one hold of the lock, fewer when
  // the row set ends or reader wants no more; the rows read.
  int FetchRows(TTDSRowReader& reader, int count);
  // Reads the current ROW or NBCROW; values has one slot per column.
  void ReadRow(std::vector<TTDSValue>& values, bool skip);
  // The NBCROW's null bitmap of the current row token (read into a buffer kept across
  // rows), nullptr for a ROW.
  const uint8_t* ReadNullBitmap();
  static bool IsNullIn(const uint8_t* bitmap, size_t column) {
    return bitmap && (bitmap[column / 8] >> (column % 8) & 1);
  }
  // The length prefix of a value in neither text-pointer nor PLP form: its byte count,
  // -1 for NULL. A length beyond the column's raises.
  // Source: the packet reader, or anything else with its ReadByte, ReadUInt16 and ReadInt32.
  template <class Source>
  static int64_t ReadValueLength(Source& reader, const TTDSColumnInfo& column) {
    const bool nullType = column.TypeByte == TDS_NULLTYPE;
    switch (column.TypeInfo->LengthKind) {
      case lkByte: return ReadValueLengthOf<lkByte>(reader, column.Length, nullType);
      case lkUShort: return ReadValueLengthOf<lkUShort>(reader, column.Length, nullType);
      case lkLong: return ReadValueLengthOf<lkLong>(reader, column.Length, nullType);
      default: return ReadValueLengthOf<lkFixed>(reader, column.Length, nullType);
    }
  }
  // The same for a length kind known in advance (lkFixed: no prefix, the column's length;
  // else a prefix of 1, 2 or 4 bytes), the column's length and whether it is of the NULL
  // type.
  template <TTDSLengthKind Kind, class Source>
  static int64_t ReadValueLengthOf(Source& reader, int64_t max, bool nullType) {
    int64_t length;
    bool null;
    if constexpr (Kind == lkByte) {
      length = reader.ReadByte();
      null = length == 0 || length == 255;
    } else if constexpr (Kind == lkUShort) {
      length = reader.ReadUInt16();
      null = length == 0xFFFF;
    } else if constexpr (Kind == lkLong) {
      length = reader.ReadInt32();
      null = length == -1;
    } else {
      length = max;
      null = nullType;
    }
    if (null) return -1;
    if (length < 0 || length > max) BrokenValueLength(length, max);
    return length;
  }
  // The body of an INFO or ERROR token (its length has been read).
  void ReadMessageToken();
  // Applies a DONE, DONEPROC or DONEINPROC.
  void ProcessDone(uint16_t status, uint16_t currentCommand, int64_t rowCount);
  // Whether the loop stops after the DONE just applied (peeks the next byte).
  bool DoneStops();
  // A row token was read: whether the loop stops and leaves it to FetchRow.
  bool RowTokenStops() { return state_.RowStops(CurrentToken()); }
  // Sends one ATTENTION unless one is outstanding. Safe from another thread while this
  // context writes a request or reads the response: the packet is built in its own
  // 8-byte buffer and the protocol's send lock keeps it out of a request being written.
  // The token loop takes the cancel over at its next run and reads on to the
  // acknowledging DONE.
  void SendAttention();
  // Clears the result state and, when nothing is left unread, the reader.
  void ResetResults();
  void ClearResultState();
  int FindParamRef(const String& name) const;
  // Hands ReturnStatus to the return-value entry.
  void SetReturnStatus();

  // Converts data into blob; kind 0 8-bit text in the collation's code page, 1 UTF-16, 2 binary.
  void FillBlob(const TTDSValue& value, TBlob& blob, const TTDSCollation& collation, int kind);

  // --- state ---
  TTDSPacketReader& Reader() { return *reader_; }
  TTDSPacketWriter& Writer() { return *writer_; }
  TObject* Owner() const { return owner_; }
  void SetOwner(TObject* owner) { owner_ = owner; }
  const std::vector<TTDSMessageInfo>& Errors() const { return errors_; }
  const TTDSResultState& ResultState() const { return state_; }
  uint16_t DoneStatus() const { return state_.DoneStatus; }
  int64_t RowsAffected() const { return state_.RowsAffected; }
  bool MoreResults() const { return state_.MoreResults; }
  bool ResultEnded() const { return state_.ResultEnded; }
  bool RowTokenCurrent() const { return state_.RowTokenCurrent; }
  // An ATTENTION is outstanding (sent, its acknowledgement not yet read).
  bool AttentionSent() const { return attention_.load() != atNone; }
  bool HasColumns() const { return state_.HasColumns; }
  uint8_t CurrentToken() const { return currentToken_; }
  uint8_t LastSentType() const { return lastSentType_; }
  uint8_t LastReceivedType() const { return lastReceivedType_.load(std::memory_order_relaxed); }
  int32_t ReturnStatus() const { return returnStatus_; }

  const String& CommandText() const { return commandText_; }
  void SetCommandText(const String& text) { commandText_ = text; }
  const TTDSTypeTable& TypeTable() const { return *typeTable_; }
  void SetTypeTable(const TTDSTypeTable& table) { typeTable_ = &table; }
  bool AutoTranslate() const { return autoTranslate_; }
  void SetAutoTranslate(bool v) { autoTranslate_ = v; }
  bool HoldResponse() const { return holdResponse_; }
  void SetHoldResponse(bool v) { holdResponse_ = v; }
  bool ReleaseResponse() const { return releaseResponse_; }
  void SetReleaseResponse(bool v) { releaseResponse_ = v; }
  bool ReturnValueAsParam() const { return returnValueAsParam_; }
  void SetReturnValueAsParam(bool v) { returnValueAsParam_ = v; }
  bool NoBackgroundRead() const { return noBackgroundRead_; }
  void SetNoBackgroundRead(bool v) { noBackgroundRead_ = v; }

  std::vector<TTDSColumnInfo>& Columns() { return columns_; }
  std::vector<String>& TableNames() { return tableNames_; }
  std::vector<TTDSParamRef>& ParamRefs() { return paramRefs_; }
  // Values of rows read and dropped by the context itself.
  std::vector<TTDSValue>& Values() { return values_; }

  TTDSSetParamNullEvent OnSetParamNull;
  TTDSSetParamValueEvent OnSetParamValue;
  TTDSGetParamValueEvent OnGetParamValue;
  TTDSGetParamObjectEvent OnGetParamObject;

 protected:
  // The next token byte into CurrentToken, then ProcessToken.
  void NextToken(bool& done);
  // A row token met while rows are read inside the loop: read into Values and dropped.
  void ReadRowInLoop();
  // ROW and NBCROW: the loop stops before the row (left for FetchRow) or, while rows are
  // read inside the loop, reads and drops it.
  void ReadRowToken(bool& done);

  TTDSResultState state_;
  int32_t returnStatus_ = 0;

 private:
  void RunLoop();
  [[noreturn]] static void BrokenValueLength(int64_t length, int64_t max);
  // After the current row has been consumed: on to the next row or the end of the row set.
  void AfterRow();
  // A row token that follows the row at once, taken without a run of the loop (which would
  // stop on it again) when it has arrived and nothing else waits for the loop; whether it was.
  bool TakeNextRowToken();
  // An ATTENTION written since the last run becomes the loop's cancel state.
  void TakeAttention();
  // The response has ended (all received and read) without its final DONE: raises
  // ETDSProtocolError "Unexpected end of TDS response".
  void CheckResponseEnd();
  void RunTokens();
  // Runs read; a broken connection (EConnectionBroken) it raises marks the protocol broken.
  template <class F>
  auto Reading(F&& read);

  // atWritten: sent, not yet seen by the loop; atTaken: the loop reads to the acknowledgement.
  enum : int { atNone, atWritten, atTaken };
  std::atomic<int> attention_{atNone};
  TTDSPacketWriter attentionWriter_;

  std::unique_ptr<TTDSPacketReader> reader_;
  std::unique_ptr<TTDSPacketWriter> writer_;
  TTDSProtocol* protocol_;
  TObject* owner_ = nullptr;
  std::vector<TTDSMessageInfo> errors_;
  TCriticalSection lock_;
  String commandText_;
  std::vector<TTDSValue> values_;
  std::vector<uint8_t> nullBitmap_;
  const TTDSTypeTable* typeTable_;
  bool autoTranslate_ = false;
  uint8_t lastSentType_ = 0;
  // Written by the background thread as it reads packet headers.
  std::atomic<uint8_t> lastReceivedType_{0};
  uint8_t currentToken_ = 0;
  // The last DONE read ends the response (DONE or DONEPROC without MORE); cleared by a request.
  bool finalDone_ = true;
  bool holdResponse_ = false;
  bool releaseResponse_ = false;
  bool returnValueAsParam_ = false;
  bool noBackgroundRead_ = false;
  std::vector<TTDSColumnInfo> columns_;
  std::vector<String> tableNames_;
  std::vector<TTDSParamRef> paramRefs_;
};
