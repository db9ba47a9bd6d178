/*
 * Loads rows into a table through one parameterized INSERT, run in batches inside a transaction of
 * its own. Prepare describes the table, builds the command and starts the transaction.
 * PutColumnData collects a single row in FPendingValues and, once the next row begins, moves it
 * into the parameter arrays, which are sent when full. DoLoad sends the remainder and Finish
 * commits. A guarded step that throws, or destruction before Finish, ends in Abandon, which rolls
 * back.
 */
#include "tds/TdsLoader.h"

#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsConsts.h"

namespace {
const char16_t kUnit[] = u"TdsLoader";

bool IsText(const Variant& v) { return v.VarType() == varUString || v.VarType() == varString; }
}  // namespace

TTDSLoader::~TTDSLoader() { Abandon(); }

template <class F>
void TTDSLoader::Guarded(F&& step) {
  // Abandon runs while the step's exception is passing through, so it must not throw itself; the
  // caller still receives the original error.
  const auto abandon = ScopeFail([this] { Abandon(); });
  step();
}

void TTDSLoader::Prepare(int) {
  TKXLoader::Prepare();
  if (FRowsPerBatch <= 0) FRowsPerBatch = DefaultRowsPerBatch;
  // The batch size is fixed for the whole load, because BuildCommand sizes the parameter arrays by
  // it.
  FBatchRows = FRowsPerBatch;
  RTL_ASSERT(!FFieldSource && !FCommand && !FTransaction, kUnit);
  Guarded([this] {
    BuildCommand();
    BeforeLoad();
    // Stored before it is started, so that Abandon finds it if a later call here throws.
    FTransaction = CreateLoadTransaction();
    FTransaction->AddConnection(GetConnection());
    FTransaction->StartTransaction();
  });
}

void TTDSLoader::SetTableFields(std::unique_ptr<TKXRecordSet> fields) {
  // If the cast fails, fields keeps ownership and frees the record set on return; BuildCommand
  // then asks the server itself.
  FTableFields.reset(dynamic_cast<TSqlRecordSet*>(fields.get()));
  if (FTableFields) fields.release();
}

void TTDSLoader::BuildCommand() {
  TSQLObjectName name;
  SQLInfo().SplitObjectName(Trim(TableName()), name);
  if (name.Name.empty()) throw Exception(u"Table name is not defined");
  const TSQLInfo& info = SQLInfo();
  FFullTableName = TSqlRecordSet::GenerateTableName(info.UnQuote(name.Catalog), info.UnQuote(name.Schema),
                                                    info.UnQuote(name.Name), GetConnection()->CurrentDatabase());
  const String describe = u"select top 0 * from " + FFullTableName;
  // The description the component has just made of the same table serves; else ask.
  std::unique_ptr<TSqlRecordSet> described = std::move(FTableFields);
  const TKXCommand* given = described ? described->GetCommand() : nullptr;
  if (given && given->GetConnection() == GetConnection() && given->SQL() == describe && described->Active()) {
    FFieldSource = std::move(described);
  } else {
    FFieldSource = CreateFieldSource();
    FFieldSource->CreateCommand();
    FFieldSource->GetCommand()->SetConnection(GetConnection());
    FFieldSource->GetCommand()->SetSQL(describe);
    FFieldSource->Open();
  }
  const auto& fields = FFieldSource->Data().Fields();
  if (fields.Count() < int(Columns().size())) throw Exception(u"Table fields count < Columns.Count");

  FCommand = CreateLoadCommand();
  FCommand->SetConnection(GetConnection());
  FPendingValues.assign(Columns().size(), Null());
  String names, values;
  std::vector<TKXParam*> sent;
  for (int i = 0; i < int(Columns().size()); ++i) {
    TSqlLoaderColumn& column = Column(i);
    const TKXFieldDesc* field = FFieldSource->Data().FindField(column.Name);
    if (!field) throw Exception(Format(u"Field %s not found", {column.Name}));
    if (column.DataType == dtUnknown) FillColumn(column, *field);
    auto param = std::make_unique<TKXParam>();
    param->Name = u"p" + IntToStr(i + 1);
    param->DataType = column.DataType;
    param->Direction = pdInput;
    param->Size = field->Length;
    column.FieldNo = field->FieldNo;
    // Null marks a column that isn't sent; StoreRow relies on this.
    column.ParamDesc = nullptr;
    column.Skiped = MarkOmittedParam(*field, *param);
    if (column.Skiped) continue;
    param->SetValueCount(FBatchRows);
    if (!names.empty()) names += u", ", values += u", ";
    names += info.NormalizeName(column.Name, QuoteNames);
    values += GetParamPlaceholder(*param);
    column.ParamDesc = param.get();
    sent.push_back(param.get());
    FCommand->Params().push_back(std::move(param));
  }
  if (sent.empty()) throw Exception(u"No columns to load");
  const String head = u"INSERT INTO " + FFullTableName + u" (" + names + u") VALUES (";
  FCommand->SetSQL(head + values + u")");
  // The value list holds only the placeholders: each one's place, in order, drives the
  // batch text of array DML.
  std::vector<TKXParamInfo>& refs = FCommand->ParamsInfo();
  refs.clear();
  // Offsets count from zero in the full statement. With a head of 40 characters and placeholders
  // of 3, the spans are 40 to 43 and 45 to 48.
  size_t pos = head.size();
  for (TKXParam* p : sent) {
    const String placeholder = GetParamPlaceholder(*p);
    TKXParamInfo ref;
    ref.ParamName = p->Name;
    ref.StartPosition = pos;
    ref.EndPosition = pos + placeholder.size();
    ref.ParamRef = p;
    refs.push_back(ref);
    pos = ref.EndPosition + 2;  // past ", "
  }
}

void TTDSLoader::PutColumnData(int col, int row, const Variant& value) {
  CheckColumnData(col, row);
  // CurrentRow counts from 0 and row from 1, so with CurrentRow 0 a value for row 2 means that row
  // 1 is complete. It must be stored before the new value goes into FPendingValues, or the two
  // rows would mix.
  if (CurrentRow() >= 0 && row == CurrentRow() + 2) {
    const int index = CurrentRow() - LastRow();
    Guarded([&] {
      StoreRow(index);
      if (index + 1 >= FBatchRows) ExecuteLoadBatch();
    });
  }
  TKXLoader::PutColumnData(col, row, value);
  FPendingValues[col] = value;
}

void TTDSLoader::StoreRow(int index) {
  for (int i = 0; i < int(Columns().size()); ++i) {
    Variant& pending = FPendingValues[i];
    const TSqlLoaderColumn& column = Column(i);
    if (column.ParamDesc) {
      Variant value = pending.IsEmpty() ? Null() : pending;
      // Text for a blob column goes as its 8-bit bytes; an empty text as null.
      if (column.DataType == dtBlob && IsText(value)) {
        const std::string bytes = value.AsAnsiString().Bytes;
        value = bytes.empty() ? Null() : BytesToVariant(TBytes(bytes.begin(), bytes.end()));
      }
      column.ParamDesc->SetItemValue(index, value);
    }
    // Cleared for skipped columns too; a column not set in the next row then goes as null instead
    // of repeating this value.
    pending = Null();
  }
}

void TTDSLoader::ExecuteLoadBatch() {
  // The last batch may be partly filled; only its rows are sent, not the whole array.
  const int rows = CurrentRow() - LastRow() + 1;
  const TTDSProtocol* protocol = FCommand->GetProtocol();
  if (!protocol || !protocol->IsFree()) throw Exception(SConnectionIsBusy);
  if (FBatchRows < 2)
    FCommand->Execute();
  else
    FCommand->ExecuteBatch(rows, 0);
  // Moved on only after success. With batches of 100, LastRow becomes 100 after row index 99, and
  // the next row is stored at index 0 again.
  SetLastRow(CurrentRow() + 1);
}

void TTDSLoader::DoLoad() {
  // True when no row is waiting, so a second call in a row sends nothing twice.
  if (!FCommand || CurrentRow() < LastRow()) return;
  Guarded([this] {
    StoreRow(CurrentRow() - LastRow());
    ExecuteLoadBatch();
  });
}

void TTDSLoader::Finish() {
  Guarded([this] {
    // Sends no rows itself: DoLoad must have run before, or the last ones are dropped. The
    // transaction is released before AfterLoad, so an error there can't undo the commit.
    if (FTransaction) FTransaction->Commit();
    FTransaction.reset();
    AfterLoad();
  });
  FFieldSource.reset();
  FTableFields.reset();
  FCommand.reset();
  FPendingValues.clear();
  TKXLoader::Finish();
}

void TTDSLoader::Abandon() noexcept {
  FTableFields.reset();
  if (!FFieldSource && !FCommand && !FTransaction) return;
  try {
    // May run although BeforeLoad never did, when BuildCommand fails midway, and for a second time
    // if it threw in Finish.
    AfterLoad();
  } catch (...) {
  }
  FCommand.reset();
  FFieldSource.reset();
  if (FTransaction) {
    try {
      // StartTransaction itself may have failed, leaving nothing to roll back.
      if (FTransaction->GetInTransaction()) FTransaction->Rollback();
    } catch (...) {
    }
    FTransaction.reset();
  }
  FPendingValues.clear();
  Reset();
}
