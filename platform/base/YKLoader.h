// The base data-access framework's loader component: loads rows into a table of the
// connection through a provider loader, either from the application (OnPutData,
// which calls PutColumnData, or OnGetColumnData asked column by column) or from the
// records of a dataset (LoadFromDataSet). Stands in for the framework's loader
// component, its options and its columns, with what the SQL Server loader builds on.
//
// Rules:
// - Columns name the table's fields to fill; CreateColumns describes all of them
//   from the table. A load without columns creates them first.
// - A load connects the connection for its duration when it is closed. The provider
//   loader is made on first use and kept; one whose load failed is dropped (its
//   transaction rolled back), so a failure leaves nothing open and the next load
//   starts afresh.
// - Rows are numbered from 1 and come in order; PutColumnData works only inside a load.
// - OnProgress reports the percentage of a dataset's records loaded.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/KXLoader.h"
#include "base/YKAccess.h"
#include "rtl/RtlDB.h"

class TYKLoader;

class TYKColumn : public TPersistent {
 public:
  explicit TYKColumn(TYKLoader* loader) : loader_(loader) {}
  TYKLoader* Loader() const { return loader_; }

  const String& Name() const { return name_; }
  void SetName(const String& name) { name_ = name; }
  TFieldType FieldType() const { return fieldType_; }
  virtual void SetFieldType(TFieldType value) { fieldType_ = value; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TYKLoader* loader_;
  String name_;
  TFieldType fieldType_ = ftUnknown;
};

// The loader's columns, in order; it owns them.
class TYKColumns {
 public:
  explicit TYKColumns(TYKLoader& loader) : loader_(loader) {}
  int Count() const { return int(items_.size()); }
  TYKColumn& Items(int index) const;  // EListError outside the range
  TYKColumn& operator[](int index) const { return Items(index); }
  // A new column of the loader's column class, at the end.
  TYKColumn& Add();
  void Clear() { items_.clear(); }
  // The column's index (letter case ignored); -1 when none.
  int IndexOf(const String& name) const;
  // The same; EDatabaseError "Column '<name>' not found" when none.
  int IndexOfExisting(const String& name) const;
  TYKColumn& ColumnByName(const String& name) const { return *items_[IndexOfExisting(name)]; }

 private:
  TYKLoader& loader_;
  std::vector<std::unique_ptr<TYKColumn>> items_;
};

class TYKLoaderOptions : public TPersistent {
 public:
  explicit TYKLoaderOptions(TYKLoader* owner) : owner_(owner) {}
  TYKLoader* Owner() const { return owner_; }

  // Column names go into the statements quoted.
  bool QuoteNames() const { return quoteNames_; }
  void SetQuoteNames(bool v) { quoteNames_ = v; }
  // Off: empty text values are loaded as NULL.
  bool UseBlankValues() const { return useBlankValues_; }
  void SetUseBlankValues(bool v) { useBlankValues_ = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TYKLoader* owner_;
  bool quoteNames_ = false;
  bool useBlankValues_ = true;
};

using TLoaderFactory = std::unique_ptr<TKXLoader> (*)();

class TYKLoader : public TComponent {
 public:
  using TPutDataEvent = std::function<void(TYKLoader* sender)>;
  using TGetColumnDataEvent =
      std::function<void(TYKLoader* sender, TYKColumn* column, int row, Variant& value, bool& isEOF)>;
  using TLoaderProgressEvent = std::function<void(TObject* sender, int percent)>;

  explicit TYKLoader(TComponent* owner = nullptr);
  ~TYKLoader() override;

  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* connection);
  const String& TableName() const { return tableName_; }
  void SetTableName(const String& name) { tableName_ = name; }
  TYKColumns& Columns() { return columns_; }
  TYKLoaderOptions& BaseOptions() const { return *options_; }

  // Replaces the columns by the table's fields, in the table's order.
  void CreateColumns();
  // A load fed by OnPutData, else by OnGetColumnData until it answers isEOF.
  void Load();
  // A load of every record of dataSet (opened for it when closed), from the first; each
  // column takes the field of its name; the dataset's position is kept.
  void LoadFromDataSet(TDataSet* dataSet);
  // The value of a column (by index from 0, or by name) of a row (from 1), inside a load.
  void PutColumnData(int column, int row, const Variant& value);
  void PutColumnData(const String& column, int row, const Variant& value);

  TPutDataEvent OnPutData;
  TGetColumnDataEvent OnGetColumnData;
  TLoaderProgressEvent OnProgress;

  // The provider loader, or nullptr before the first load.
  TKXLoader* InternalLoader() const { return loader_.get(); }

 protected:
  // Derived constructors call it: the options of CreateOptions.
  void InitOptions() { options_ = CreateOptions(); }
  virtual std::unique_ptr<TYKLoaderOptions> CreateOptions() { return std::make_unique<TYKLoaderOptions>(this); }
  virtual std::unique_ptr<TYKColumn> GetColumnClass() { return std::make_unique<TYKColumn>(this); }
  virtual TLoaderFactory GetInternalLoaderClass() const = 0;
  // Installs a new provider loader (nullptr drops it).
  virtual void SetInternalLoader(std::unique_ptr<TKXLoader> loader) { loader_ = std::move(loader); }
  // A component column from a provider column, and back.
  virtual void ReadColumn(TYKColumn& column, const TKXLoaderColumn& source);
  virtual void WriteColumn(const TYKColumn& column, TKXLoaderColumn& dest);
  // The statement whose result describes the table's fields without rows.
  virtual String TableFieldsSQL() const = 0;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TYKColumns;
  // Prepares the provider loader, runs fill, sends the rest and finishes; a failure
  // drops the provider loader.
  void RunLoad(const std::function<void()>& fill);
  // Replaces the columns by the table's fields; returns the result that described them.
  std::unique_ptr<TKXRecordSet> DescribeColumns();
  // The provider loader prepared for the columns; fields, when given, is the table's
  // description just made, which the provider loader need not ask for again.
  TKXLoader& PreparedLoader(std::unique_ptr<TKXRecordSet> fields);
  void CheckTable() const;
  void LoadFromEvents();

  TCustomYKConnection* connection_ = nullptr;
  String tableName_;
  TYKColumns columns_;
  std::unique_ptr<TYKLoaderOptions> options_;
  std::unique_ptr<TKXLoader> loader_;
  bool loading_ = false;
};
