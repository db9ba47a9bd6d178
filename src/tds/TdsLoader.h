// The engine's bulk loader: the rows put column by column go into the parameter
// arrays of one INSERT statement ("INSERT INTO t (a, b) VALUES (@p1, @p2)"), which is
// executed as array DML every time a batch of rows is full and once more for the rest,
// inside a transaction of the loader's own. The table's columns come from a
// "select top 0 * from" the table. A load that fails is undone completely: the
// subclass's after-load step runs, the command goes and the transaction is rolled
// back, so nothing of it stays open for a later commit.
#pragma once

#include <memory>
#include <vector>

#include "base/KXLoader.h"
#include "base/KXSQLInfo.h"
#include "base/KXTransaction.h"
#include "tds/TdsClasses.h"

class TTDSLoader : public TKXLoader {
 public:
  static constexpr int DefaultRowsPerBatch = 1000;

  TTDSLoader() = default;
  // An unfinished load is rolled back.
  ~TTDSLoader() override;

  void Prepare() override { Prepare(FRowsPerBatch); }
  // Opens the field source, builds the INSERT command and starts the transaction. The
  // argument is not used: the rows-per-batch setting is.
  virtual void Prepare(int rows);
  // A value of the next row first moves the finished row into the arrays (and sends a
  // full batch).
  void PutColumnData(int col, int row, const Variant& value) override;
  // Sends the rows not sent yet.
  void DoLoad() override;
  // Commits the transaction, runs the after-load step and frees what the load made.
  void Finish() override;
  bool IsPutColumnDataAllowed() const override { return FCommand != nullptr; }
  // Kept for the next Prepare when it is this connection's record set and described
  // the table that load targets.
  void SetTableFields(std::unique_ptr<TKXRecordSet> fields) override;

  // 0 means DefaultRowsPerBatch.
  int RowsPerBatch() const { return FRowsPerBatch; }
  void SetRowsPerBatch(int rows) { FRowsPerBatch = rows; }
  // The quoted name of the table, made at prepare time.
  const String& FullTableName() const { return FFullTableName; }
  TTDSCommand* Command() const { return FCommand.get(); }
  TSqlRecordSet* FieldSource() const { return FFieldSource.get(); }

 protected:
  std::unique_ptr<TKXLoaderColumn> GetColumnClass() override { return std::make_unique<TSqlLoaderColumn>(); }
  // The connection's command, record-set and transaction classes.
  virtual std::unique_ptr<TTDSCommand> CreateLoadCommand() = 0;
  virtual std::unique_ptr<TSqlRecordSet> CreateFieldSource() = 0;
  virtual std::unique_ptr<TKXTransaction> CreateLoadTransaction() = 0;
  virtual const TSQLInfo& SQLInfo() const = 0;
  // Whether the column of field gets no parameter.
  virtual bool MarkOmittedParam(const TKXFieldDesc& field, TKXParam& param) = 0;
  // Run after the command is built and before the transaction starts, and after the
  // commit (also when a load is abandoned, then without raising).
  virtual void BeforeLoad() {}
  virtual void AfterLoad() {}
  virtual String GetParamPlaceholder(const TKXParam& param) { return u"@" + param.Name; }
  // Undoes a load that cannot go on: the after-load step, the command and the field
  // source freed, the transaction rolled back; never raises. A subclass calls it from
  // its destructor, while its after-load step still exists.
  void Abandon() noexcept;

 private:
  void BuildCommand();
  void StoreRow(int index);
  void ExecuteLoadBatch();
  // Runs step; on a failure abandons the load and raises again.
  template <class F>
  void Guarded(F&& step);
  TSqlLoaderColumn& Column(int i) const { return static_cast<TSqlLoaderColumn&>(*Columns()[i]); }

  std::vector<Variant> FPendingValues;
  String FFullTableName;
  int FRowsPerBatch = 0;
  int FBatchRows = 0;
  std::unique_ptr<TTDSCommand> FCommand;
  std::unique_ptr<TKXTransaction> FTransaction;
  std::unique_ptr<TSqlRecordSet> FFieldSource;
  std::unique_ptr<TSqlRecordSet> FTableFields;
};
