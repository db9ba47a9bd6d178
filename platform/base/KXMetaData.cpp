/*
 * Answers catalog requests by kind name, giving the result as an in-memory record buffer.
 * GetMetaData binds the connection, and InternalGetMetaData picks the method for the kind. The
 * helpers cover the steps of building a result: OpenQuery runs SQL through one reused record set,
 * CreateFields lays out memData_, and a TRow is filled and appended to it. CreateFields has to
 * come before any TRow, because a row's record is allocated from that layout.
 */
#include "base/KXMetaData.h"

#include <cstring>

#include "rtl/RtlException.h"

const String SUnsupportedMetaDataKind = u"Unsupported metadata kind";
const String SRestrictionMustBeSet = u"%s restriction must be set";

TKXMetaData::TKXMetaData() = default;
TKXMetaData::~TKXMetaData() = default;

TKXRecordBuffer& TKXMetaData::GetMetaData(TKXConnection* connection, const String& kind,
                                          const TStrings& restrictions) {
  if (!connection) throw Exception(u"Connection is not defined");
  // The cached record set's command is tied to the previous connection, so it is dropped and
  // OpenQuery creates another for the new one.
  if (connection != connection_) recordSet_.reset();
  connection_ = connection;
  return InternalGetMetaData(kind, restrictions);
}

TKXRecordBuffer& TKXMetaData::InternalGetMetaData(const String& kind, const TStrings& restrictions) {
  using TGet = TKXRecordBuffer& (TKXMetaData::*)(const TStrings&);
  static const std::pair<const char16_t*, TGet> kinds[] = {
      {u"tables", &TKXMetaData::GetTables},
      {u"columns", &TKXMetaData::GetColumns},
      {u"procedures", &TKXMetaData::GetProcedures},
      {u"procedureparameters", &TKXMetaData::GetProcedureParameters},
      {u"indexes", &TKXMetaData::GetIndexes},
      {u"indexcolumns", &TKXMetaData::GetIndexColumns},
      {u"constraints", &TKXMetaData::GetConstraints},
      {u"constraintcolumns", &TKXMetaData::GetConstraintColumns},
      {u"databases", &TKXMetaData::GetDatabases},
  };
  // Letter case in the kind does not matter; a name outside the table raises the unsupported-kind
  // error.
  for (const auto& [name, get] : kinds)
    if (SameText(kind, name)) return (this->*get)(restrictions);
  throw Exception(SUnsupportedMetaDataKind);
}

String TKXMetaData::Restriction(const TStrings& restrictions, const String& name) {
  return Trim(restrictions.Values(name));
}

// Empty parts are kept: "a, b," gives "a", "b" and an empty string, and an empty list gives one
// empty string rather than no entries.
std::vector<String> TKXMetaData::ParseTypes(const String& list) {
  std::vector<String> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(u',', from);
    out.push_back(Trim(list.substr(from, comma == String::npos ? String::npos : comma - from)));
    if (comma == String::npos) return out;
    from = comma + 1;
  }
}

// The record set is shared by successive queries, so the next call closes the result returned
// here. Whatever is still needed from it must be copied out first.
TKXRecordSet& TKXMetaData::OpenQuery(const String& sql) {
  if (!recordSet_) {
    recordSet_ = CreateRecordSet();
    recordSet_->CreateCommand();
    recordSet_->GetCommand()->SetConnection(connection_);
    recordSet_->SetFetchAllSwitch(true);
  }
  recordSet_->Close();
  recordSet_->GetCommand()->SetSQL(sql);
  recordSet_->Open();
  return *recordSet_;
}

void TKXMetaData::CreateFields(std::initializer_list<TFieldDef> fields) {
  // Rows go before the field descriptions that define their layout.
  memData_.ClearItems();
  memData_.Fields().Clear();
  for (const TFieldDef& d : fields) {
    auto f = std::make_unique<TKXFieldDesc>();
    f->Name = d.Name;
    f->DataType = d.DataType;
    f->Length = d.Length;
    // Count is read before the field is added, so numbering starts at 1, as TRow::Set expects.
    f->FieldNo = memData_.Fields().Count() + 1;
    memData_.Fields().Add(std::move(f));
  }
  // Runs once the list is complete, since the record layout depends on all the fields.
  memData_.InitFields();
}

TKXMetaData::TRow::TRow(TKXMetaData& owner) : owner_(owner), rec_(owner.memData_.AllocRecord()) {}

TKXMetaData::TRow::~TRow() { owner_.memData_.FreeComplexFields(rec_.get()); }

void TKXMetaData::TRow::Set(int fieldNo, const Variant& value) {
  TKXRecordBuffer& data = owner_.memData_;
  RTL_ASSERT(fieldNo >= 1 && fieldNo <= data.Fields().Count(), u"KXMetaData");
  const TKXFieldDesc& f = *data.Fields().Items(fieldNo - 1);
  uint8_t* rec = rec_.get();
  uint8_t* p = TKXRecordBuffer::FieldData(rec, f);
  // The object slot is cleared before the null test, so a memo set to null refers to no blob.
  if (f.DataType == dtWideMemo) TKXRecordBuffer::SetObject(rec, f, nullptr);
  TKXRecordBuffer::SetNull(rec, f, value.IsNull() || value.IsEmpty());
  // Null and empty variants both end here with only the null flag set; inline data bytes are not
  // written.
  if (value.IsNull() || value.IsEmpty()) return;
  switch (f.DataType) {
    case dtWideString: {
      // Longer text than the field holds is cut at its length.
      const String s = value.AsString().substr(0, size_t(f.Length));
      TKXRecordBuffer::PutInlineText(rec, f, s.data(), s.size());
      break;
    }
    case dtInt32: {
      const int32_t v = value.AsInteger();
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case dtDateTime: {
      // Dates are stored as the double behind the date-time value, copied bytewise so that the
      // field's address needs no alignment.
      const double v = double(value.AsDateTime());
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case dtWideMemo: {
      auto* blob = new TBlob(true);
      blob->SetAsWideString(value.AsString());
      TKXRecordBuffer::SetObject(rec, f, blob);
      break;
    }
    default:
      RTL_ASSERT(false, u"KXMetaData");
  }
}

void TKXMetaData::TRow::Append() {
  // Moving to the end first keeps the rows in the order they were appended.
  owner_.memData_.SetToEnd();
  owner_.memData_.InsertItem(rec_.get());
}

Variant TKXMetaData::SourceValue(TKXRecordSet& source, int row, int column) {
  TKXRecordBuffer& data = source.Data();
  // Columns count from 1. The check turns a catalog result narrower than expected into an error
  // instead of an access past the field list.
  if (column < 1 || column > data.Fields().Count())
    throw Exception(Format(u"The catalog result has no column %d", {column}));
  return data.GetFieldValue(data.Record(row), *data.Fields().Items(column - 1));
}

void TKXMetaData::CopyRecord(TKXRecordSet& source, int sourceRow, TRow& row, const std::vector<int>& columns,
                             const std::vector<int>& fields) {
  RTL_ASSERT(columns.size() == fields.size(), u"KXMetaData");
  // The two lists run in parallel: columns {1, 3} with fields {2, 5} copy source column 1 to field
  // 2 and column 3 to field 5. Fields not listed are left alone.
  for (size_t i = 0; i < columns.size(); ++i) row.Set(fields[i], SourceValue(source, sourceRow, columns[i]));
}
