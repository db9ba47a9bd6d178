/*
 * Parses named parameters out of SQL text, runs array DML row by row, and takes a result from
 * execution to buffered rows. Opening a record set executes its command if the cursor state calls
 * for it, describes the fields, then fetches one block or, with fetchAll_, block after block. The
 * command's cursor state decides both whether to execute and whether to stop fetching. Pointers
 * returned for parameters, table entries and the batch command are borrowed from their owning
 * objects.
 */
#include "base/KXCommand.h"

#include "rtl/RtlException.h"

namespace {
constexpr const char16_t* kUnit = u"KXCommand";
}

// For dbo.[Order Details] the text after the last dot is [Order Details], and dropping its first
// and last characters gives Order Details.
String TKXTableInfo::SimpleName() const {
  size_t dot = TableName.rfind(u'.');
  String name = dot == String::npos ? TableName : TableName.substr(dot + 1);
  if (name.size() >= 2 && (name.front() == u'[' || name.front() == u'"')) name = name.substr(1, name.size() - 2);
  return name;
}

TKXTableInfo* TKXTableInfos::Add() {
  items_.push_back(factory_ ? factory_() : std::make_unique<TKXTableInfo>());
  return items_.back().get();
}
bool TKXTableInfos::Same(const String& a, const String& b) const { return CaseSensitive ? a == b : SameText(a, b); }
int TKXTableInfos::FindByName(const String& name) const {
  for (int i = 0; i < Count(); ++i)
    if (Same(items_[i]->TableName, name)) return i;
  return -1;
}
int TKXTableInfos::FindByNameAndAlias(const String& name, const String& alias) const {
  for (int i = 0; i < Count(); ++i)
    if (Same(items_[i]->TableName, name) && Same(items_[i]->TableAlias, alias)) return i;
  return -1;
}

TKXParam* TKXCommand::AddParam(const String& name, int direction, int dataType) {
  auto p = std::make_unique<TKXParam>();
  p->Name = name;
  p->Direction = direction;
  p->DataType = dataType;
  params_.push_back(std::move(p));
  return params_.back().get();
}

TKXParam* TKXCommand::FindParam(const String& name) const {
  String n = !name.empty() && name[0] == u'@' ? name.substr(1) : name;
  for (const auto& p : params_)
    if (SameText(p->Name, n)) return p.get();
  return nullptr;
}

void TKXCommand::ParseSQL() {
  paramsInfo_.clear();
  auto parser = GetParserClass()(sql_);
  parser->SetOmitBlank(false);
  String lexem;
  sqlType_ = 0;
  int code;
  while ((code = parser->GetNext(lexem)) != lcEnd) {
    if (sqlType_ == 0 && code >= 100) sqlType_ = code;
    if (code != SymbolCode(u':')) continue;
    size_t start = parser->PrevPos();
    if (parser->GetNext(lexem) != lcIdent && lexem.empty()) continue;
    TKXParamInfo info;
    info.ParamName = lexem;
    info.StartPosition = start;
    info.EndPosition = parser->CurrPos();
    // A name used twice gets two position entries sharing one parameter. Parameters of an earlier
    // text stay in params_, so a name that recurs keeps its values.
    info.ParamRef = FindParam(lexem);
    if (!info.ParamRef) info.ParamRef = AddParam(lexem);
    paramsInfo_.push_back(info);
  }
}

TKXCommand* TKXCommand::GetBatchCommand() {
  if (!batchCommand_) {
    batchCommand_ = CreateBatchCommand();
    if (batchCommand_) batchCommand_->SetConnection(connection_);
  }
  return batchCommand_.get();
}

void TKXCommand::ExecuteBatch(int iters, int offset) {
  RTL_ASSERT(iters >= 1 && offset >= 0, kUnit);
  InternalExecuteBatch(iters, offset);
}

// With iters 3 and offset 10, Execute runs for items 10, 11 and 12, each as a single row.
// processedIters_ grows only after a row succeeds and is not reset here.
void TKXCommand::InternalExecuteBatch(int iters, int offset) {
  for (int i = 0; i < iters; ++i) {
    SetIters(1, offset + i);
    Execute();
    ++processedIters_;
  }
  SetIters(1, 0);
}

TKXRecordSet::TKXRecordSet() = default;
TKXRecordSet::~TKXRecordSet() = default;

void TKXRecordSet::Prepare() {
  if (prepared_) return;
  InternalPrepare();
  prepared_ = true;
}
void TKXRecordSet::InternalPrepare() { command_->Prepare(); }

void TKXRecordSet::Unprepare() {
  if (!prepared_) return;
  prepared_ = false;
  InternalUnPrepare();
  command_->Unprepare();
}

void TKXRecordSet::ExecCommand(int iters, int offset) {
  if (iters > 1)
    command_->ExecuteBatch(iters, offset);
  else
    command_->Execute();
}

void TKXRecordSet::InternalOpen() {
  // In other states the command has already been run, and executing again would repeat the
  // statement.
  TCursorState s = command_->GetCursorState();
  if (s == csInactive || s == csPrepared) ExecCommand(1, 0);
}

void TKXRecordSet::Open() {
  if (active_) return;
  breakFetch_ = false;
  InternalOpen();
  DescribeAndFetch();
}

bool TKXRecordSet::OpenNext() {
  // Held rows are dropped only once another result is confirmed, so a false return leaves them
  // readable.
  if (!active_ || !CheckNextResult()) return false;
  data_.ClearItems();
  breakFetch_ = false;
  DescribeAndFetch();
  return true;
}

void TKXRecordSet::DescribeAndFetch() {
  data_.Fields().Clear();
  CreateFieldDescs();
  data_.InitFields();
  // Must precede the fetch, since Fetch returns false while the set is inactive.
  active_ = true;
  if (fetchAll_)
    FetchAll();
  else
    Fetch();
}

void TKXRecordSet::Close() {
  if (!active_) return;
  active_ = false;
  try {
    InternalClose();
  } catch (...) {
    data_.ClearItems();
    throw;
  }
  data_.ClearItems();
}

// Keeps the existing field descriptions, so the new rows must have the same layout.
void TKXRecordSet::Reopen() {
  data_.ClearItems();
  InternalOpen();
  Fetch();
}

void TKXRecordSet::FetchAll() {
  while (!breakFetch_ && Fetch()) {
  }
}

bool TKXRecordSet::Fetch(bool fetchBack) {
  if (!active_ || !command_) return false;
  return InternalFetch(fetchBack);
}

bool TKXRecordSet::InternalFetch(bool fetchBack) {
  if (command_->GetCursorState() == csFetched) return false;
  if (!FetchingAccessible(fetchBack)) return false;
  TKXRecordBuffer::TBlock* block = data_.AllocBlock(fetchRows_);
  int rows = 0;
  // Runs on success and failure alike: if FetchBlock throws after 7 of 25 rows, those 7 are kept
  // before the exception goes on. FetchBlock must therefore keep rows current as it fills.
  auto store = [&] {
    if (rows > 0) InitFetchedBlock(block, fetchBack);
    if (fetchBack && CanFetchBack())
      data_.PrependItems(block, rows);
    else
      data_.AppendItems(block, rows);
  };
  try {
    FetchBlock(block, fetchBack, rows);
  } catch (...) {
    store();
    throw;
  }
  store();
  DoAfterFetch();
  return rows > 0;
}

bool TKXCommand::SetProp(int prop, const Variant& value) {
  if (prop != prCompressBlobMode) return false;
  constexpr int kClientBit = 1;
  compressBlobMode_ = value.AsInteger();
  // Modes 1 and 3 contain the client bit and turn compression on here; mode 2 does not, yet
  // GetProp still reports it.
  compressBlob_ = (compressBlobMode_ & kClientBit) != 0;
  return true;
}

bool TKXCommand::GetProp(int prop, Variant& value) {
  if (prop != prCompressBlobMode) return false;
  value = Variant(compressBlobMode_);
  return true;
}
