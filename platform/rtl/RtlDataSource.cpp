/*
 * Spreads dataset events through two lists: a dataset calls the sources joined to it, and each
 * source calls its links. Both ends of a join hold a pointer, so setters and destructors keep the
 * two sides in step. Sources and links cache what they last saw of the dataset's state and report
 * a change of it. The loops walk copies of the lists, because a callback may join or leave
 * meanwhile.
 */
#include "rtl/RtlDataSource.h"

#include <algorithm>

namespace {

template <class T>
void Drop(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

void TDataSet::DataEvent(TDataEvent event) {
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->DataEvent(event);
}

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Each link clears its pointer here, so its own destructor does not reach into the links_ of a
  // source that is gone.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
  if (dataSet_) Drop(dataSet_->dataSources_, this);
  dataSet_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == dataSet_) return;
  if (dataSet_) {
    Drop(dataSet_->dataSources_, this);
    dataSet_->RemoveFreeNotification(this);
  }
  dataSet_ = value;
  if (dataSet_) {
    dataSet_->dataSources_.push_back(this);
    dataSet_->FreeNotification(this);
  }
  UpdateState();
  // UpdateState stays silent when the old and new dataset are in the same state, say both
  // browsing, so the links hear of the exchange separately.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->DataSetReplaced();
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == dsBrowse && dataSet_) dataSet_->Edit();
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == dataSet_) SetDataSet(nullptr);
}

void TDataSource::UpdateState() {
  TDataSetState next = enabled_ && dataSet_ ? dataSet_->State() : dsInactive;
  if (next == state_) return;
  // Stored before the callbacks run, since the links read State() to work out their own flags.
  state_ = next;
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
  if (OnStateChange) OnStateChange(this);
}

void TDataSource::NotifyLinks(TDataEvent event) {
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->DataEvent(event);
}

void TDataSource::DataEvent(TDataEvent event) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  // The state update is handled above because it is what ends inactivity; other events stop here
  // while the source is inactive.
  if (state_ == dsInactive) return;
  // Links go first, so the handlers below run after they have taken in the event.
  NotifyLinks(event);
  if ((event == deDataSetChange || event == deDataSetScroll || event == deRecordChange) && OnDataChange)
    OnDataChange(this);
  if (event == deUpdateRecord && OnUpdateData) OnUpdateData(this);
}

TDataLink::~TDataLink() {
  if (dataSource_) Drop(dataSource_->links_, this);
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == dataSource_) return;
  if (dataSource_) Drop(dataSource_->links_, this);
  dataSource_ = value;
  if (dataSource_) dataSource_->links_.push_back(this);
  // A move between two active sources leaves active_ as it was, so ActiveChanged is not called for
  // it.
  UpdateState();
}

void TDataLink::UpdateState() {
  bool active = dataSource_ && dataSource_->State() != dsInactive;
  if (active != active_) {
    active_ = active;
    ActiveChanged();
  }
  // Works on the state as it is after ActiveChanged, which may have changed it.
  bool editing = dataSource_ && (dataSource_->State() == dsEdit || dataSource_->State() == dsInsert) && !readOnly_;
  if (editing != editing_) {
    editing_ = editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent event) {
  switch (event) {
    case deDataSetChange: DataSetChanged(); break;
    case deDataSetScroll: DataSetScrolled(0); break;
    case deRecordChange: RecordChanged(nullptr); break;
    case deLayoutChange: LayoutChanged(); break;
    case deUpdateRecord: UpdateData(); break;
    default: break;
  }
}

RTL_DEFINE_CLASS(TDataSource, TComponent, [](TComponent* owner) { return new TDataSource(owner); },
                 BoolProp(u"AutoEdit", &Self::AutoEdit, &Self::SetAutoEdit, true),
                 ComponentProp(u"DataSet", &Self::DataSet, &Self::SetDataSet),
                 BoolProp(u"Enabled", &Self::Enabled, &Self::SetEnabled, true),
                 EventProp(u"OnStateChange", &Self::OnStateChange), EventProp(u"OnDataChange", &Self::OnDataChange),
                 EventProp(u"OnUpdateData", &Self::OnUpdateData))
