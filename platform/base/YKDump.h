// The base data-access framework's dump component: writes the rows of a connection's
// tables (or of one query) as a SQL script, to its SQL text or straight into a stream,
// and restores such scripts through a script component. The statements come from a
// provider's dump processor. Stands in for the framework's dump unit, with what the SQL
// Server dump builds on.
//
// Rules:
// - A backup writes line by line: into SQL (which it replaces), or, for the stream and
//   file forms, into the stream as UTF-8 text through a small buffer (so memory stays
//   flat whatever the row count; SQL stays as it was). Each line ends with CR LF.
// - With GenerateHeader on, the script opens with the dump's header.
// - OnBackupProgress reports each table (its name, number from 0, count) with a
//   percentage; OnRestoreProgress the share of the script executed.
// - Restore runs the SQL text (or a stream's, a file's, read a chunk at a time) through
//   CreateScript's script on the dump's connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/YKAccess.h"
#include "base/YKDataSet.h"
#include "rtl/RtlStrings.h"

class TCustomYKDataSet;
class TStream;
class TYKDump;
class TYKScript;

class TYKDumpOptions : public TPersistent {
 public:
  explicit TYKDumpOptions(TYKDump* owner) : owner_(owner) {}
  TYKDump* Owner() const { return owner_; }

  bool GenerateHeader() const { return generateHeader_; }
  void SetGenerateHeader(bool v) { generateHeader_ = v; }
  // A statement that empties each table before its rows.
  bool AddDrop() const { return addDrop_; }
  void SetAddDrop(bool v) { addDrop_ = v; }
  // Every part of the table names quoted. The SQL Server dump quotes them always (a
  // table may be named like a reserved word).
  bool QuoteNames() const { return quoteNames_; }
  void SetQuoteNames(bool v) { quoteNames_ = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TYKDump* owner_;
  bool generateHeader_ = true;
  bool addDrop_ = true;
  bool quoteNames_ = false;
};

class TYKDumpProcessor : public TObject {
 public:
  explicit TYKDumpProcessor(TYKDump* owner) : owner_(owner) {}
  ~TYKDumpProcessor() override;
  TYKDump* Owner() const { return owner_; }

  // Writes the dump of the tables (query empty) or of the query.
  void Backup(const String& query);
  // Provider properties; false for an id the processor does not know.
  virtual bool SetProp(int prop, const Variant& value) { (void)prop, (void)value; return false; }
  virtual bool GetProp(int prop, Variant& value) const { (void)prop, (void)value; return false; }

 protected:
  // The working dataset of a backup.
  virtual std::unique_ptr<TCustomYKDataSet> CreateQuery() = 0;
  virtual void BackupObjects(const String& query) = 0;

  TCustomYKDataSet& Query() const;
  TCustomYKConnection& Connection() const;
  // A database error without connection.
  void CheckConnection() const;
  // The working dataset exists (made on demand).
  void CheckQuery();
  // One line of the script.
  void Add(const String& line);
  void ReportProgress(const String& objectName, int objectNum, int objectCount, int percent);

 private:
  TYKDump* owner_;
  std::unique_ptr<TCustomYKDataSet> query_;
};

using TDumpProcessorFactory = std::unique_ptr<TYKDumpProcessor> (*)(TYKDump* owner);

class TYKDump : public TComponent {
 public:
  using TDumpProgressEvent =
      std::function<void(TObject* sender, const String& objectName, int objectNum, int objectCount, int percent)>;
  using TRestoreProgressEvent = std::function<void(TObject* sender, int percent)>;

  explicit TYKDump(TComponent* owner = nullptr);
  ~TYKDump() override;

  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* connection);
  TYKDumpOptions& Options() const { return *options_; }
  // The tables to dump, ";"-separated; empty: every table of the connection.
  String TableNames() const { return GetTableNames(); }
  void SetTableNamesText(const String& names) { SetTableNames(names); }
  TStrings& TableList() { return tables_; }
  const TStrings& TableList() const { return tables_; }
  TStrings& SQL() { return sql_; }

  void Backup() { BackupQuery(String()); }
  void BackupQuery(const String& query);
  void BackupToStream(TStream& stream, const String& query = String());
  void BackupToFile(const String& fileName, const String& query = String());
  void Restore();
  void RestoreFromStream(TStream& stream);
  void RestoreFromFile(const String& fileName);

  // The processor (made on first use).
  TYKDumpProcessor& Processor();

  TDumpProgressEvent OnBackupProgress;
  TRestoreProgressEvent OnRestoreProgress;

 protected:
  void InitOptions() { options_ = CreateOptions(); }
  virtual std::unique_ptr<TYKDumpOptions> CreateOptions() { return std::make_unique<TYKDumpOptions>(this); }
  virtual TDumpProcessorFactory GetProcessorClass() const = 0;
  virtual void SetProcessor(std::unique_ptr<TYKDumpProcessor> processor) { processor_ = std::move(processor); }
  TYKDumpProcessor* CurrentProcessor() const { return processor_.get(); }
  virtual String GetTableNames() const;
  virtual void SetTableNames(const String& names);
  virtual std::unique_ptr<TYKScript> CreateScript() = 0;
  // The header lines (GenerateHeader on); the base writes none.
  virtual void GenerateHeader() {}
  void Notification(TComponent* component, TOperation operation) override;
  void AssignTo(TPersistent* dest) const override;

 public:
  // One line into the backup's output (the processor and the header write through it).
  void AddLine(const String& line);

 private:
  friend class TYKDumpProcessor;
  void RunBackup(const String& query);
  void Flush();
  // Runs the restore in a new script (connection, no parameters, progress by EndPos
  // against total).
  void RunRestore(size_t total, const std::function<void(TYKScript&)>& run);

  TCustomYKConnection* connection_ = nullptr;
  std::unique_ptr<TYKDumpOptions> options_;
  TStringList tables_;
  TStringList sql_;
  std::unique_ptr<TYKDumpProcessor> processor_;
  TStream* out_ = nullptr;  // the backup's stream, or nullptr for SQL
  std::string buffer_;      // UTF-8 not yet written to out_
};
