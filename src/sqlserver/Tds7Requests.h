// TDS 7 requests: the ALL_HEADERS block, SQL batches, RPC calls by name and by
// well-known procedure id (sp_executesql, the prepared-statement procedures), the
// parameter-description call and transaction-manager requests, with the RPC parameter
// encoding and the T-SQL declarations sp_executesql and sp_prepare need. A request is
// built whole in a packet writer (8 bytes reserved for the packet header); the command
// context sends it and reads the response.
//
// Values of types other than INTN and the national text types go through
// OnWriteParam (the value codec: TYPE_INFO and value after the type byte's owner has
// written name and status). National text goes through the value codec too, under the
// request's own rules: the largest length announced, PLP for long, output and unnamed
// values, its own collation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "rtl/RtlVariant.h"
#include "tds/TdsNet.h"
#include "tds/TdsTypes.h"
#include "tds/TdsVersions.h"

// The packet writer whose US_ forms switch to PLP (64-bit total, one chunk, a 32-bit
// 0 terminator) when asked; its null-length marker is -1. WriteUsVarByte without bytes
// and pointer is a null in both forms; WriteUsVarBinary and WriteUsVarChar write values.
class TTDS7PacketWriter : public TTDSPacketWriter {
 public:
  TTDS7PacketWriter() { nullMarker_ = -1; }
  void WriteUsVarByte(const void* data, int64_t count, bool plp) override;
  void WriteUsVarByteBlob(const TBlob& blob, bool plp) override;
  void WriteUsVarBinary(const void* data, int64_t count, bool plp) override;
  void WriteUsVarChar(std::u16string_view text, bool plp) override;

 private:
  void WritePlp(const void* data, int64_t count);
};

// Refuses (Exception "Invalid parameter name") a name, without its "@", that is no
// T-SQL identifier or is longer than 128 characters with its "@".
void Tds7CheckParamName(const String& name);

// Transaction-manager request types.
enum : uint16_t {
  tmGetDtcAddress = 0, tmPropagateXact = 1, tmBeginXact = 5, tmPromoteXact = 6, tmCommitXact = 7,
  tmRollbackXact = 8, tmSaveXact = 9,
};
// The base framework's isolation levels in order.
enum TKXIsolationLevel : int { ilReadCommitted, ilReadUncommitted, ilRepeatableRead, ilIsolated, ilSnapshot, ilUnchanged };

class TTDS7Requests {
 public:
  static constexpr int SpExecuteSql = 10, SpPrepare = 11, SpExecute = 12, SpUnprepare = 15;

  using TParamValueEvent = std::function<Variant(const TTDSParamRef& ref)>;
  // TYPE_INFO and value of one parameter (type byte included).
  using TWriteParamEvent = std::function<void(TTDSPacketWriter& w, const TTDSParamRef& ref, const Variant& value)>;

  explicit TTDS7Requests(TTDSPacketWriter& writer) : w_(writer) {}

  // --- settings the context keeps up to date ---
  uint32_t TdsVersion = TDS7Version74;
  uint64_t TransactionDescriptor = 0;
  bool NotificationEnabled = false;
  String NotificationId, SsbDeployment;
  int32_t NotificationTimeout = 0;
  bool ReturnValueAsParam = false;
  TTDSCollation Collation{0x0409, 0x00D0, 52};  // of national text parameters
  std::vector<TTDSParamRef>* ParamRefs = nullptr;
  TParamValueEvent OnGetParamValue;
  TWriteParamEvent OnWriteParam;

  // The declaration the last sp_prepare request carries.
  String PreparedDeclaration;

  // Leading RPC parameters that are not references (statement, declarations, handle).
  int OrdinalOffset() const { return ordinalOffset_; }

  // --- whole requests; each answers the packet type to send ---
  // A batch of text (type 1); with parameter references sp_executesql (type 3) of sql,
  // whose "?" markers the caller has rewritten to names.
  uint8_t ExecuteBatch(const String& sql);
  uint8_t ExecuteProcByName(const String& name);
  // sp_prepare (sql is the statement), sp_execute or sp_unprepare with the handle.
  uint8_t ExecutePreparedRpc(int procId, int32_t handle, const String& sql);
  // A well-known procedure; references from firstNamed on are always named.
  uint8_t ExecuteProcById(int procId, uint16_t options, int firstNamed);
  uint8_t ExecuteProcParamsRpc(const String& rpcName, const String& schema, const String& procName, int group);
  uint8_t TransactionRequest(uint16_t type, int isolation, const String& name, const TBytes& cookie);

  // --- pieces ---
  void Begin();  // clears the writer, reserves the header, ALL_HEADERS
  void WriteAllHeaders();
  void WriteRpcHeader(int procId, uint16_t options);
  void WriteRpcHeader(const String& name, uint16_t options);
  void WriteParams(bool named, int first, int last);
  void WriteParamsDeclaration();
  // prepared: the declaration of a prepared statement, which later executes reuse with
  // other values (see GetParamDeclaration).
  String ParamsDeclaration(bool prepared = false);
  void WriteParamValue(const TTDSParamRef& ref, const Variant& value);
  // A prepared statement's text lengths do not come from the value at hand: a longer
  // value of a later execute would be cut to them by the server without a word. Such
  // an input is declared with its set size when the value fits it, else the largest.
  String GetParamDeclaration(const TTDSParamRef& ref, const Variant& value, bool prepared = false) const;
  // An unnamed national text parameter (statement text, declarations): NVARCHAR(MAX)
  // from TDS 7.2 on, NVARCHAR or (beyond 4000 characters) NTEXT before.
  void WriteNTextParam(const String& text);
  void WriteIntParam(const String& name, uint8_t status, const Variant& value);
  void WriteNVarCharParam(const String& name, const Variant& value);

 private:
  bool Plp() const { return TdsVersion >= TDS7Version72; }
  bool NamedParams() const { return TdsVersion < TDS7Version72; }
  // The reference at i, when WriteParams would send it.
  const TTDSParamRef* SentRef(int i) const;
  void WriteParamName(const String& name, uint8_t status);
  // TYPE_INFO and value of a national text type (type byte included), written by the
  // text's type family; plp: as PLP (TDS 7.2 on).
  void WriteNationalText(uint8_t type, const Variant& value, bool plp);

  TTDSPacketWriter& w_;
  int ordinalOffset_ = 0;
};
