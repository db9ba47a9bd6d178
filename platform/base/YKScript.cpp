#include "base/YKScript.h"

#include <algorithm>

#include "base/YKDataSet.h"
#include "base/YKSQL.h"
#include "rtl/RtlStreams.h"

namespace {
const String SEmptyDelimiter = u"Delimiter can not be empty";
const String SScriptNotUtf8 = u"The script is not valid UTF-8 text: line %d, byte %d of the file";
const String SScriptUtf16 = u"The script is UTF-16 text (it starts with a UTF-16 byte-order mark): save it as UTF-8";

// Characters a lexeme's end may depend on past the lexeme itself: a statement whose
// lexing comes this close to the end of what was read is cut again with more text.
constexpr size_t LexemeLookahead = 16;

bool IsText(int code) { return code != lcBlank && code != lcComment; }

std::unique_ptr<TYKScriptProcessor> CreateBaseProcessor(TYKScript* owner) {
  return std::make_unique<TYKScriptProcessor>(owner);
}
}  // namespace

// Reads a script's UTF-8 bytes from a stream a chunk at a time and decodes them; a
// sequence cut by the end of a chunk waits for the next one. Line breaks come out as the
// script's text property keeps them: CR LF and a lone CR become LF, and a text that does
// not end with one gets one.
class TScriptSource {
 public:
  explicit TScriptSource(TStream& stream) : stream_(stream) {}

  bool AtEnd() const { return end_; }

  // Appends the text of about `bytes` more bytes (at least one character unless at the
  // end); false at the end.
  bool ReadMore(String& text, size_t bytes) {
    const size_t before = text.size();
    while (!end_ && text.size() == before) {
      const size_t kept = bytes_.size();
      bytes_.resize(kept + bytes);
      const int64_t got = stream_.Read(bytes_.data() + kept, static_cast<int64_t>(bytes));
      bytes_.resize(kept + static_cast<size_t>(std::max<int64_t>(got, 0)));
      if (got <= 0) end_ = true;
      if (!started_) {
        if (bytes_.size() < 3 && !end_) continue;
        started_ = true;
        if (bytes_.compare(0, 2, "\xFF\xFE") == 0 || bytes_.compare(0, 2, "\xFE\xFF") == 0) DatabaseError(SScriptUtf16);
        if (bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes_.erase(0, 3), offset_ = 3;
      }
      Decode(text);
    }
    return text.size() > before;
  }

 private:
  // Decodes the whole sequences of bytes_ into text, keeping a cut one at the end.
  void Decode(String& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
    const size_t n = bytes_.size();
    size_t i = 0;
    text.reserve(text.size() + n);
    while (i < n) {
      const unsigned c = p[i];
      if (c < 0x80) {
        Put(text, c);
        ++i;
        continue;
      }
      const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      // The second byte's range rules out overlong forms, surrogates and values above
      // U+10FFFF.
      const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      size_t k = 1;
      for (; len && k < len && i + k < n; ++k) {
        const unsigned cc = p[i + k];
        if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
      }
      if (len && k < len && i + k == n && !end_) break;  // cut by the chunk: wait for the rest
      if (!len || k < len) Invalid(i);
      char32_t cp = c & (0x7F >> len);
      for (k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        Put(text, 0xD800 + (cp >> 10));
        Put(text, 0xDC00 + (cp & 0x3FF));
      } else {
        Put(text, cp);
      }
      i += len;
    }
    bytes_.erase(0, i);
    offset_ += i;
    if (end_ && any_ && !endsLine_) Put(text, u'\n');
  }

  void Put(String& text, char32_t c) {
    if (cr_) {
      cr_ = false;
      if (c == u'\n') return;  // CR LF: the LF put for the CR
    }
    if (c == u'\r') cr_ = true, c = u'\n';
    if (c == u'\n') ++line_;
    text.push_back(static_cast<char16_t>(c));
    any_ = true;
    endsLine_ = c == u'\n';
  }

  [[noreturn]] void Invalid(size_t at) const {
    DatabaseError(Format(SScriptNotUtf8, {line_, static_cast<int64_t>(offset_ + at + 1)}));
  }

  TStream& stream_;
  std::string bytes_;     // read, not yet decoded
  uint64_t offset_ = 0;   // bytes decoded (and the byte-order mark) before bytes_
  int64_t line_ = 1;      // the line the decoding has come to
  bool started_ = false;  // the byte-order mark was looked at
  bool end_ = false;
  bool cr_ = false;        // the last character was a CR (put as LF)
  bool any_ = false, endsLine_ = false;
};

// Decodes the rest of the stream without keeping its text and goes back: a script that is
// not valid text raises before any of its statements runs.
void CheckScriptText(TStream& stream) {
  const int64_t start = stream.Position();
  TScriptSource source(stream);
  for (String text; source.ReadMore(text, ScriptReadChunk);) text.clear();
  stream.SetPosition(start);
}

// --- processor ---

TYKScriptProcessor::TYKScriptProcessor(TYKScript* owner) : owner_(owner) {}
TYKScriptProcessor::~TYKScriptProcessor() = default;

TSQLParserClass TYKScriptProcessor::GetParserClass() const { return &CreateParser<TSQLParser>; }

const String& TYKScriptProcessor::Delimiter() const { return owner_->Delimiter(); }

bool TYKScriptProcessor::CanOptimize(const String& sql, int statementType) const {
  (void)statementType;
  return !sql.empty();
}

void TYKScriptProcessor::Init(const String& text) {
  text_ = text;
  base_ = pos_ = 0;
  source_.reset();
  lineScan_ = lineStart_ = 0;
  lineCount_ = 1;
  parser_ = GetParserClass()(text_);
  parser_->SetOmitBlank(false);
  parser_->SetOmitComment(false);
}

void TYKScriptProcessor::Init(TStream& stream) {
  Init(String());
  source_ = std::make_unique<TScriptSource>(stream);
}

bool TYKScriptProcessor::Eof() const { return pos_ >= text_.size() && !source_; }

bool TYKScriptProcessor::ReadMore() {
  if (!source_) return false;
  // The lines of the text dropped are counted first: statements come in order.
  int line, offset;
  LineOf(base_ + pos_, line, offset);
  text_.erase(0, pos_);
  base_ += pos_;
  pos_ = 0;
  // As much again as the statement holds so far: a long statement is cut again a few
  // times, not once per chunk.
  const bool more = source_->ReadMore(text_, std::max(readChunk_, text_.size()));
  if (source_->AtEnd()) source_.reset();
  parser_->SetText(text_);
  return more;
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
  RTL_ASSERT(lineScan_ >= base_, u"YKScript");
  for (const size_t stop = std::min(pos, base_ + text_.size()); lineScan_ < stop; ++lineScan_)
    if (text_[lineScan_ - base_] == u'\n') ++lineCount_, lineStart_ = lineScan_ + 1;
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
    bool any = false, cut = false;
    size_t start = pos_, end = pos_, sqlEnd = 0;
    for (;;) {
      const size_t at = parser_->CurrPos();
      const int code = parser_->GetNext(lexem);
      if (source_ && std::max(parser_->CurrPos(), at + Delimiter().size()) + LexemeLookahead > text_.size()) {
        cut = true;  // the lexeme (or the delimiter test) may go on past what was read
        break;
      }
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
    if (cut) {
      ReadMore();  // this statement again, with more text
      continue;
    }
    if (!any) {
      if (Eof()) return false;
      continue;  // only blanks and comments before a delimiter
    }
    statement.SQL = sql.substr(0, sqlEnd);
    statement.StartPos = base_ + start;
    statement.EndPos = base_ + end;
    LineOf(statement.StartPos, statement.StartLine, statement.StartOffset);
    LineOf(statement.EndPos, statement.EndLine, statement.EndOffset);
    return true;
  }
}

// --- script ---

TYKScript::TYKScript(TComponent* owner) : TComponent(owner) {
  sql_.OnChange = [this](TObject*) {
    EndRun();
    TextChanged();
  };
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
  EndRun();
  pending_.reset();
}

void TYKScript::EndRun() {
  started_ = false;
  if (!stream_) return;
  stream_ = nullptr;
  // The processor may be in the middle of the stream: it reads no more of it.
  if (processor_) processor_->Init(String());
  ownedStream_.reset();
  paramsValid_ = false;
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
  // A file or stream's parameters join as its statements run.
  if (paramsValid_ || !scanParams_ || stream_) return *params_;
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
    if (stream_) {
      if (stream_->Position() != streamStart_) stream_->SetPosition(streamStart_);
      p.Init(*stream_);
    } else {
      p.Init(sql_.Text());
    }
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
  EndRun();
  return false;
}

bool TYKScript::HandleError(const std::exception& e, const String& sql, bool& raise) {
  TErrorAction action = eaFail;
  if (OnError) OnError(this, e, sql, action);
  raise = action == eaFail || action == eaException;
  if (action == eaFail || action == eaAbort) EndRun(), pending_.reset();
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
        if (TYKParam* from = ScriptParam(d.Params().Items(i)->Name())) d.Params().Items(i)->Assign(from);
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
      if (TYKParam* from = ScriptParam(cmd.Params().Items(i)->Name())) cmd.Params().Items(i)->Assign(from);
  cmd.Execute();
  rowsAffected_ = cmd.RowsAffected();
}

TYKParam* TYKScript::ScriptParam(const String& name) {
  TYKParam* p = Params().FindParam(name);
  if (!p && stream_) p = static_cast<TYKParam*>(params_->CreateParam(ftUnknown, name, ptInput));
  return p;
}

void TYKScript::Execute() {
  started_ = false;
  break_ = false;
  while (!break_ && ExecuteNext()) {
  }
  EndRun();
}

void TYKScript::RunStream(TStream& stream, std::unique_ptr<TStream> owned) {
  CheckScriptText(stream);
  EndRun();
  pending_.reset();
  ownedStream_ = std::move(owned);
  stream_ = &stream;
  streamStart_ = stream.Position();
  Execute();
}

void TYKScript::ExecuteStream(TStream& stream) { RunStream(stream, nullptr); }

void TYKScript::ExecuteFile(const String& fileName) {
  auto f = std::make_unique<TFileStream>(fileName, fmOpenRead);
  TStream& stream = *f;
  RunStream(stream, std::move(f));
}
