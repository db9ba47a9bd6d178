// What the test command contexts share of a protocol's context: the default
// encodings, SQL Server's counting DONE of a SELECT, the values of fixed-size and
// byte-length types, and the reading of the COLMETADATA, ROW and DONE tokens in
// the token loop.
#pragma once

#include <cstdint>

#include "tds/TdsCommandContext.h"

class TTestTokenLoopContext : public TTDSCommandContext {
 public:
  using TTDSCommandContext::TTDSCommandContext;

  const Encoding& GetCollationEncoding(const TTDSCollation&) override { return Encoding::Default(); }
  const Encoding& GetTextEncoding(const TTDSCollation&) override { return Encoding::Default(); }
  const Encoding& GetClientEncoding() override { return Encoding::Default(); }
  // As SQL Server marks them: a counting DONE of a SELECT.
  bool IsSelectCountDone(uint16_t status, uint16_t cmd) override { return cmd == 0xC1 && (status & TDS_DONE_COUNT); }

  // A value of a byte-length type (a length byte, 0 for NULL, and the bytes) or of a
  // fixed-size one (its bytes).
  void ReadValueData(TTDSColumnInfo& column, TTDSValue& value, bool skip) override {
    const int n = column.TypeInfo->LengthKind == 1 ? Reader().ReadByte() : column.Length;
    value.IsNull = n == 0 && column.TypeInfo->LengthKind == 1;
    value.Data.assign(skip ? 0 : size_t(n), 0);
    if (skip)
      Reader().Skip(n);
    else
      Reader().ReadBuffer(value.Data.data(), n);
  }

 protected:
  // A column's type byte as read, before its TYPE_INFO: a context that reads only some
  // types refuses the others here.
  virtual void CheckColumnType(const TTDSColumnInfo&) {}
  // A DONE, DONEPROC or DONEINPROC token as read, before the result state takes it.
  virtual void DoneRead(uint8_t /*token*/, uint16_t /*status*/, uint16_t /*cmd*/, int64_t /*count*/) {}

  // ROW and NBCROW: the loop stops before the row or reads it.
  void ReadRowToken(bool& done) {
    if (RowTokenStops())
      done = true;
    else
      ReadRowInLoop();
  }

  void ReadDoneToken(bool& done) {
    TTDSPacketReader& r = Reader();
    const uint16_t status = r.ReadUInt16(), cmd = r.ReadUInt16();
    const int64_t count = r.ReadInt64();
    DoneRead(CurrentToken(), status, cmd, count);
    ProcessDone(status, cmd, count);
    done = DoneStops();
  }

  // COLMETADATA: the columns of the next result; false for 0xFFFF (no columns, the
  // token ends there).
  bool ReadColumns() {
    TTDSPacketReader& r = Reader();
    state_.RowsSeen = false;
    const uint16_t count = r.ReadUInt16();
    if (count == 0xFFFF) return false;
    state_.ResultEndStop = state_.ResultEndStop || count > 0;
    state_.HasColumns = count > 0;
    Columns().assign(count, TTDSColumnInfo{});
    for (uint16_t i = 0; i < count; ++i) {
      TTDSColumnInfo& c = Columns()[i];
      c.Ordinal = c.FieldNo = i;
      c.UserType = r.ReadUInt32();
      c.Flags = r.ReadUInt16();
      c.TypeByte = r.ReadByte();
      CheckColumnType(c);
      c.TypeInfo = &TypeTable()[c.TypeByte];
      ReadTypeInfo(c);
      c.Name = r.ReadBVarChar(false);
    }
    return true;
  }
};
