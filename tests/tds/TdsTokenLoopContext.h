// What the test command contexts share of a protocol's context: the default
// encodings, SQL Server's counting DONE of a SELECT, type information and values read
// and converted by the TDS 7 value codec (TDS 7.4 forms), and the reading of the
// COLMETADATA and DONE tokens in the token loop.
#pragma once

#include <cstdint>

#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsCommandContext.h"

class TTestTokenLoopContext : public TTDSCommandContext {
 public:
  explicit TTestTokenLoopContext(TTDSProtocol* protocol, std::unique_ptr<TTDSPacketWriter> writer = nullptr)
      : TTDSCommandContext(protocol, std::move(writer)) {
    SetTypeTable(Tds7TypeTable());
  }

  const Encoding& GetCollationEncoding(const TTDSCollation&) override { return Encoding::Default(); }
  const Encoding& GetTextEncoding(const TTDSCollation&) override { return Encoding::Default(); }
  const Encoding& GetClientEncoding() override { return Encoding::Default(); }
  // As SQL Server marks them: a counting DONE of a SELECT.
  bool IsSelectCountDone(uint16_t status, uint16_t cmd) override { return cmd == 0xC1 && (status & TDS_DONE_COUNT); }

  void ReadValueData(TTDSColumnInfo& column, TTDSValue& value, bool skip) override {
    codec_.ReadValueData(Reader(), column, value, skip);
  }
  TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) override {
    return TTDS7ValueCodec::DecodeDateTime(type, scale, data, size);
  }
  void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) override {
    TTDS7ValueCodec::DecodeTimeStamp(type, scale, size, data, stamp);
  }
  const TTDS7ValueCodec& Codec() const { return codec_; }

 protected:
  // A column's type byte as read, before its TYPE_INFO: a context that reads only some
  // types refuses the others here.
  virtual void CheckColumnType(const TTDSColumnInfo&) {}
  // A DONE, DONEPROC or DONEINPROC token as read, before the result state takes it.
  virtual void DoneRead(uint8_t /*token*/, uint16_t /*status*/, uint16_t /*cmd*/, int64_t /*count*/) {}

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
      codec_.ReadTypeDetails(r, c);
      c.Name = r.ReadBVarChar(false);
    }
    return true;
  }

 private:
  TTDS7ValueCodec codec_;
};
