/*
 * Turns a connection's data into script lines and runs such scripts back. A backup goes through
 * RunBackup, which connects if needed, lets the optional header be written and hands over to the
 * processor. The processor's lines come back through AddLine, where out_ decides between the SQL
 * list and the UTF-8 buffer that Flush empties into the stream. The restore forms share
 * RunRestore, which sets up a script and turns its position into a percentage.
 */
#include "base/YKDump.h"

#include "base/YKDataSet.h"
#include "base/YKScript.h"
#include "rtl/RtlStreams.h"

namespace {
constexpr size_t kFlushSize = 64 * 1024;  // bytes of UTF-8 held before a stream write
}  // namespace

std::unique_ptr<TCustomYKDataSet> TCustomYKConnection::CreateDataSet() { return nullptr; }

// --- options ---

void TYKDumpOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TYKDumpOptions*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->generateHeader_ = generateHeader_;
  d->addDrop_ = addDrop_;
  d->quoteNames_ = quoteNames_;
}

// --- processor ---

TYKDumpProcessor::~TYKDumpProcessor() = default;

TCustomYKConnection& TYKDumpProcessor::Connection() const {
  CheckConnection();
  return *owner_->Connection();
}

void TYKDumpProcessor::CheckConnection() const {
  if (!owner_->Connection()) DatabaseError(SConnectionNotDefined, owner_);
}

void TYKDumpProcessor::CheckQuery() {
  if (!query_) query_ = CreateQuery();
}

TCustomYKDataSet& TYKDumpProcessor::Query() const {
  // CheckQuery must have run earlier in the same backup, because Backup drops the dataset when it
  // ends.
  RTL_ASSERT(query_ != nullptr, u"YKDump");
  return *query_;
}

void TYKDumpProcessor::Add(const String& line) { owner_->AddLine(line); }

void TYKDumpProcessor::ReportProgress(const String& objectName, int objectNum, int objectCount, int percent) {
  if (owner_->OnBackupProgress) owner_->OnBackupProgress(owner_, objectName, objectNum, objectCount, percent);
}

void TYKDumpProcessor::Backup(const String& query) {
  CheckConnection();
  // Drops the working dataset however BackupObjects ends, so the next backup's CheckQuery creates
  // a fresh one. A failing Close is swallowed because an exception leaving this destructor would
  // end the program.
  struct TRelease {
    std::unique_ptr<TCustomYKDataSet>& q;
    ~TRelease() {
      try {
        if (q) q->Close();
      } catch (...) {
      }
      q.reset();
    }
  } release{query_};
  BackupObjects(query);
}

// --- dump ---

TYKDump::TYKDump(TComponent* owner) : TComponent(owner) {}

TYKDump::~TYKDump() {
  if (connection_) connection_->RemoveFreeNotification(this);
}

void TYKDump::SetConnection(TCustomYKConnection* connection) {
  if (connection == connection_) return;
  if (connection_) connection_->RemoveFreeNotification(this);
  connection_ = connection;
  if (connection_) connection_->FreeNotification(this);
}

void TYKDump::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The connection may be destroyed before the dump; clearing the pointer keeps the destructor and
  // SetConnection from touching a dead object.
  if (operation == opRemove && component == connection_) connection_ = nullptr;
}

void TYKDump::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TYKDump*>(dest);
  if (!d) return TComponent::AssignTo(dest);
  d->SetConnection(connection_);
  d->Options().Assign(options_.get());
  d->tables_.Assign(&tables_);
  d->sql_.Assign(&sql_);
}

String TYKDump::GetTableNames() const {
  String out;
  for (int i = 0; i < tables_.Count(); ++i) {
    if (i) out += u';';
    out += tables_[i];
  }
  return out;
}

void TYKDump::SetTableNames(const String& names) {
  tables_.Clear();
  size_t start = 0;
  // Runs one step past the last character so that the final name needs no semicolon after it. "A;
  // ;B" gives A and B, the blank piece being trimmed to nothing and skipped.
  for (size_t i = 0; i <= names.size(); ++i)
    if (i == names.size() || names[i] == u';') {
      const String name = Trim(std::u16string_view(names).substr(start, i - start));
      if (!name.empty()) tables_.Add(name);
      start = i + 1;
    }
}

TYKDumpProcessor& TYKDump::Processor() {
  if (!processor_) SetProcessor(GetProcessorClass()(this));
  return *processor_;
}

void TYKDump::AddLine(const String& line) {
  if (!out_) {
    sql_.Add(line);
    return;
  }
  buffer_ += StringToUtf8(line);
  buffer_ += "\r\n";
  // Tested only after a whole line is added, so a write can exceed kFlushSize but does not split a
  // line.
  if (buffer_.size() >= kFlushSize) Flush();
}

void TYKDump::Flush() {
  if (out_ && !buffer_.empty()) out_->WriteBuffer(buffer_.data(), static_cast<int64_t>(buffer_.size()));
  buffer_.clear();
}

void TYKDump::RunBackup(const String& query) {
  if (!connection_) DatabaseError(SConnectionNotDefined, this);
  if (!connection_->Connected()) connection_->Connect();
  // InitOptions must have run by now, since the constructor here leaves options_ null.
  if (options_->GenerateHeader()) GenerateHeader();
  Processor().Backup(query);
}

void TYKDump::BackupQuery(const String& query) {
  sql_.BeginUpdate();
  try {
    sql_.Clear();
    RunBackup(query);
  } catch (...) {
    sql_.EndUpdate();
    throw;
  }
  sql_.EndUpdate();
}

void TYKDump::BackupToStream(TStream& stream, const String& query) {
  // Set before RunBackup, because AddLine picks its target by it, header lines included.
  out_ = &stream;
  buffer_.clear();
  try {
    RunBackup(query);
    Flush();
  } catch (...) {
    out_ = nullptr;
    buffer_.clear();
    throw;
  }
  out_ = nullptr;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(buffer_);
}

void TYKDump::BackupToFile(const String& fileName, const String& query) {
  TFileStream f(fileName, fmCreate);
  BackupToStream(f, query);
}

void TYKDump::RunRestore(size_t total, const std::function<void(TYKScript&)>& run) {
  if (!connection_) DatabaseError(SConnectionNotDefined, this);
  std::unique_ptr<TYKScript> script = CreateScript();
  script->SetConnection(connection_);
  script->SetScanParams(false);  // dumped text holds no parameters
  if (OnRestoreProgress) {
    // At least 1, so that an empty script cannot cause a division by zero below.
    total = std::max<size_t>(total, 1);
    script->AfterExecute = [this, &script, total](TObject*, const String&) {
      // With a total of 2000, position 500 reports 25; position 2000 gives 100 but is held at 99,
      // leaving 100 for the call after the run.
      OnRestoreProgress(this, static_cast<int>(std::min<size_t>(99, script->EndPos() * 100 / total)));
    };
  }
  run(*script);
  if (OnRestoreProgress) OnRestoreProgress(this, 100);
}

void TYKDump::Restore() {
  const String text = sql_.Text();
  RunRestore(text.size(), [&](TYKScript& script) {
    script.SetSQLText(text);
    script.Execute();
  });
}

// Read a chunk at a time: a dump of any size restores in flat memory. The progress is the
// characters run against the stream's bytes (a little behind for text beyond ASCII; 100
// comes at the end).
void TYKDump::RestoreFromStream(TStream& stream) {
  const int64_t left = stream.Size() - stream.Position();
  RunRestore(static_cast<size_t>(std::max<int64_t>(left, 0)), [&](TYKScript& script) { script.ExecuteStream(stream); });
}

void TYKDump::RestoreFromFile(const String& fileName) {
  TFileStream f(fileName, fmOpenRead);
  RestoreFromStream(f);
}
