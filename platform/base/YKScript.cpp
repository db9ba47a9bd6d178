#include "base/YKScript.h"

#include <algorithm>

#include "base/YKDataSet.h"
#include "base/YKSQL.h"
#include "rtl/RtlStreams.h"

namespace {
const String SEmptyDelimiter = u"Delimiter can not be empty";

bool IsText(int code) { return code != lcBlank && code != lcComment; }

std::unique_ptr<TYKScriptProcessor> CreateBaseProcessor(TYKScript* owner) {
  return std::make_unique<TYKScriptProcessor>(owner);
}
}  // namespace

// --- processor ---

TSQLParserClass TYKScriptProcessor::GetParserClass() const { return &CreateParser<TSQLParser>; }

const String& TYKScriptProcessor::Delimiter() const { return owner_->Delimiter(); }

bool TYKScriptProcessor::CanOptimize(const String& sql, int statementType) const {
  (void)statementType;
  return !sql.empty();
}

void TYKScriptProcessor::Init(const String& text) {
  text_ = text;
  pos_ = 0;
  lineScan_ = lineStart_ = 0;
  lineCount_ = 1;
  parser_ = GetParserClass()(text_);
  parser_->SetOmitBlank(false);
  parser_->SetOmitComment(false);
}

bool TYKScriptProcessor::AtDelimiter(size_t pos) const {
  const String& d = Delimiter();
  return pos + d.size() <= text_.size() && SameText(std::u16string_view(text_).substr(pos, d.size()), d);
}

void TYKScriptProcessor::LineOf(size_t pos, int& line, int& offset) const {
  // The count goes on from the last position asked for (from the start when pos lies
  // before it): counting from the start for every statement made a long script's run
  // quadratic in its length.
  if (pos < lineScan_) lineScan_ = 0, lineStart_ = 0, lineCount_ = 1;
  for (const size_t stop = std::min(pos, text_.size()); lineScan_ < stop; ++lineScan_)
    if (text_[lineScan_] == u'\n') ++lineCount_, lineStart_ = lineScan_ + 1;
  line = lineCount_;
  offset = static_cast<int>(pos - lineStart_) + 1;
}

bool TYKScriptProcessor::NextStatement(TYKStatement& statement) {
  if (!parser_) Init(text_);
  for (;;) {
    statement = TYKStatement();
    Reset();
    parser_->SetPos(pos_);
    String sql, lexem;
    bool any = false;
    size_t start = pos_, end = pos_, sqlEnd = 0;
    for (;;) {
      const size_t at = parser_->CurrPos();
      const int code = parser_->GetNext(lexem);
      if (code == lcEnd) {
        pos_ = text_.size();
        break;
      }
      if (IsText(code) && code != lcString && GetReady(code)) {
        pos_ = parser_->CurrPos();
        break;
      }
      if (IsText(code) && code != lcString && AtDelimiter(at) && !IsSpecificSQL(statement.StatementType)) {
        pos_ = at + Delimiter().size();
        break;
      }
      bool omit = false;
      CheckLexem(code, lexem, statement.StatementType, omit);
      if (omit) continue;
      if (!any && !IsText(code)) continue;  // leading blanks and comments
      if (!any) start = at, any = true;
      sql += lexem;
      if (IsText(code)) end = parser_->CurrPos(), sqlEnd = sql.size();
    }
    if (!any) {
      if (pos_ >= text_.size()) return false;
      continue;  // only blanks and comments before a delimiter
    }
    statement.SQL = sql.substr(0, sqlEnd);
    statement.StartPos = start;
    statement.EndPos = end;
    LineOf(start, statement.StartLine, statement.StartOffset);
    LineOf(end, statement.EndLine, statement.EndOffset);
    return true;
  }
}

// --- script ---

TYKScript::TYKScript(TComponent* owner) : TComponent(owner) {
  sql_.OnChange = [this](TObject*) { TextChanged(); };
}

TYKScript::~TYKScript() {
  if (connection_) connection_->RemoveFreeNotification(this);
  if (dataSet_) dataSet_->RemoveFreeNotification(this);
}

void TYKScript::SetDelimiter(const String& value) {
  if (value.empty()) DatabaseError(SEmptyDelimiter, this);
  delimiter_ = value;
  TextChanged();
}

void TYKScript::SetConnection(TCustomYKConnection* connection) {
  if (connection == connection_) return;
  if (connection_) connection_->RemoveFreeNotification(this);
  connection_ = connection;
  if (connection_) connection_->FreeNotification(this);
  if (command_) command_->SetConnection(connection_);
}

void TYKScript::SetDataSet(TCustomYKDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_) dataSet_->RemoveFreeNotification(this);
  dataSet_ = dataSet;
  if (dataSet_) dataSet_->FreeNotification(this);
}

void TYKScript::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == connection_) {
    connection_ = nullptr;
    if (command_) command_->SetConnection(nullptr);
  }
  if (component == dataSet_) dataSet_ = nullptr;
}

void TYKScript::TextChanged() {
  started_ = false;
  pending_.reset();
  paramsValid_ = false;
}

TScriptProcessorFactory TYKScript::GetProcessorClass() const { return &CreateBaseProcessor; }

TYKScriptProcessor& TYKScript::Processor() {
  if (!processor_) processor_ = GetProcessorClass()(this);
  return *processor_;
}

TCustomYKSQL& TYKScript::Command() {
  if (!command_) {
    command_ = CreateCommand();
    command_->SetConnection(connection_);
  }
  return *command_;
}

void TYKScript::Reset() {
  started_ = false;
  pending_.reset();
}

std::vector<TYKStatement> TYKScript::Statements() {
  // A processor of its own: a running script keeps its place.
  std::unique_ptr<TYKScriptProcessor> p = GetProcessorClass()(this);
  p->Init(sql_.Text());
  std::vector<TYKStatement> out;
  for (TYKStatement s; p->NextStatement(s);) out.push_back(s);
  return out;
}

TYKParams& TYKScript::Params() {
  if (!params_) params_ = std::make_unique<TYKParams>(nullptr);
  if (paramsValid_ || !scanParams_) return *params_;
  auto kept = std::make_unique<TYKParams>(nullptr);
  kept->Assign(params_.get());
  params_->Clear();
  TCustomYKSQL& cmd = Command();
  cmd.SetParamCheck(true);
  for (const TYKStatement& s : Statements()) {
    TStringList text;
    text.SetText(s.SQL);
    cmd.SetSQL(text);
    for (int i = 0; i < cmd.ParamCount(); ++i) {
      TYKParam* p = cmd.Params().Items(i);
      if (params_->FindParam(p->Name())) continue;
      TYKParam* old = kept->FindParam(p->Name());
      auto* added = static_cast<TYKParam*>(params_->CreateParam(ftUnknown, p->Name(), ptInput));
      if (old) added->Assign(old);
    }
  }
  paramsValid_ = true;
  return *params_;
}

bool TYKScript::AnswersRows(const String& sql) {
  std::unique_ptr<TSQLParser> parser = Processor().GetParserClass()(sql);
  String lexem;
  const int code = parser->GetNext(lexem);
  return code == lxSELECT || code == lxWITH || SameText(lexem, u"WITH");
}

bool TYKScript::NextToRun(TYKStatement& statement) {
  TYKScriptProcessor& p = Processor();
  if (!started_) {
    p.Init(sql_.Text());
    started_ = true;
  }
  while (p.NextStatement(statement)) {
    current_ = statement;
    String sql = statement.SQL;
    bool omit = false;
    if (BeforeExecute) BeforeExecute(this, sql, omit);
    if (omit) continue;
    statement.SQL = sql;
    current_.SQL = sql;
    return true;
  }
  started_ = false;
  return false;
}

bool TYKScript::HandleError(const std::exception& e, const String& sql, bool& raise) {
  TErrorAction action = eaFail;
  if (OnError) OnError(this, e, sql, action);
  raise = action == eaFail || action == eaException;
  if (action == eaFail || action == eaAbort) started_ = false, pending_.reset();
  return action == eaContinue;
}

bool TYKScript::ExecuteNext() {
  if (!connection_ && !dataSet_) DatabaseError(SConnectionNotDefined, this);
  TYKStatement s;
  if (pending_) {
    s = *pending_;
    current_ = s;
    pending_.reset();
  } else if (!NextToRun(s)) {
    return false;
  }
  std::vector<TYKStatement> batch = {s};
  const auto joinable = [this](const TYKStatement& st) {
    return !(dataSet_ && AnswersRows(st.SQL)) && Processor().CanOptimize(st.SQL, st.StatementType);
  };
  if (useOptimization_ && joinable(s) && (!scanParams_ || Params().Count() == 0)) {
    const TYKStatement first = current_;
    for (TYKStatement next; NextToRun(next);) {
      if (!joinable(next)) {
        pending_ = next;
        break;
      }
      batch.push_back(next);
    }
    if (!pending_) started_ = true;  // the end comes at the next call
    current_ = first;
    current_.SQL.clear();
    current_.EndPos = batch.back().EndPos, current_.EndLine = batch.back().EndLine;
    current_.EndOffset = batch.back().EndOffset;
  }
  String sql;
  for (const TYKStatement& b : batch) sql += (sql.empty() ? u"" : u";\r\n") + b.SQL;
  if (batch.size() > 1) current_.SQL = sql;
  const bool intoDataSet = batch.size() == 1 && dataSet_ && AnswersRows(sql);
  try {
    ExecuteStatement(sql, batch.front().StatementType, intoDataSet);
  } catch (const std::exception& e) {
    bool raise = false;
    if (HandleError(e, sql, raise)) return true;
    if (raise) throw;
    pending_.reset();
    return false;  // eaAbort
  }
  for (const TYKStatement& b : batch)
    if (AfterExecute) AfterExecute(this, b.SQL);
  return true;
}

void TYKScript::ExecuteStatement(const String& sql, int statementType, bool intoDataSet) {
  (void)statementType;
  if (intoDataSet) {
    TCustomYKDataSet& d = *dataSet_;
    d.Close();
    if (!d.Connection()) d.SetConnection(connection_);
    d.SetParamCheck(scanParams_);
    d.SetSQLText(sql);
    if (scanParams_)
      for (int i = 0; i < d.Params().Count(); ++i)
        if (TYKParam* from = Params().FindParam(d.Params().Items(i)->Name())) d.Params().Items(i)->Assign(from);
    d.Open();
    rowsAffected_ = -1;
    return;
  }
  TCustomYKSQL& cmd = Command();
  if (!cmd.Connection()) cmd.SetConnection(connection_ ? connection_ : dataSet_->Connection());
  cmd.SetParamCheck(scanParams_);
  TStringList text;
  text.SetText(sql);
  cmd.SetSQL(text);
  if (scanParams_)
    for (int i = 0; i < cmd.ParamCount(); ++i)
      if (TYKParam* from = Params().FindParam(cmd.Params().Items(i)->Name())) cmd.Params().Items(i)->Assign(from);
  cmd.Execute();
  rowsAffected_ = cmd.RowsAffected();
}

void TYKScript::Execute() {
  started_ = false;
  break_ = false;
  while (!break_ && ExecuteNext()) {
  }
  started_ = false;
}

String ReadScriptText(TStream& stream) {
  std::string bytes(static_cast<size_t>(stream.Size() - stream.Position()), '\0');
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return Utf8ToString(bytes);
}

void TYKScript::ExecuteStream(TStream& stream) {
  sql_.SetText(ReadScriptText(stream));
  Execute();
}

void TYKScript::ExecuteFile(const String& fileName) {
  TFileStream f(fileName, fmOpenRead);
  ExecuteStream(f);
}
