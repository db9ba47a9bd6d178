// Data sources and data links of the host database framework: a TDataSource
// joins a dataset to the controls and detail datasets that show it; each of
// those holds a TDataLink to the source and hears of the dataset's state
// changes and moves through it. Stands in for the host's data unit.
#pragma once

#include <vector>

#include "rtl/RtlDB.h"
#include "rtl/RtlTypInfo.h"

class TDataLink;

class TDataSource : public TComponent {
  RTL_PUBLISHED(TDataSource)
 public:
  explicit TDataSource(TComponent* owner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool value) { autoEdit_ = value; }
  // The dataset's state; dsInactive without an enabled, open dataset.
  TDataSetState State() const { return state_; }
  // Puts the dataset into edit mode when AutoEdit allows it.
  void Edit();

  TNotifyEvent OnStateChange, OnDataChange, OnUpdateData;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event);
  void UpdateState();
  void NotifyLinks(TDataEvent event);

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> links_;
};

// What a control or a detail dataset holds of its data source. Subclasses
// override the notifications they care for.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }
  // The source is enabled and its dataset open.
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }

 protected:
  virtual void ActiveChanged() {}
  virtual void EditingChanged() {}
  virtual void DataSetChanged() {}
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void UpdateData() {}
  // The source reads another dataset now (or none), whatever the states of both.
  virtual void DataSetReplaced() {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event);
  void UpdateState();

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
};
