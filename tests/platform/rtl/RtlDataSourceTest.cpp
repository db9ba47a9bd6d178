/*
 * Tests the chain from a dataset through a data source to a data link. TCountDataSet supplies the
 * cursor hooks behind Open and Next, and TRecordingLink turns the callbacks it overrides into
 * words, so the order of events can be compared as one list. A second test reads a data source
 * from form text and writes it out again.
 */
#include "rtl/RtlDataSource.h"

#include <gtest/gtest.h>

#include "rtl/RtlFiler.h"

namespace {

// A dataset of N integer records in memory.
class TCountDataSet : public TDataSet {
 public:
  explicit TCountDataSet(int count, TComponent* owner = nullptr) : TDataSet(owner), count_(count) {}

 protected:
  // The definition has to come first, since CreateFields makes the fields from the definitions.
  void InternalOpen() override {
    FieldDefs().Add(u"N", ftInteger);
    CreateFields();
    BindFields(true);
  }
  void InternalClose() override { DestroyFields(); }
  void InternalFirst() override { pos_ = 0; }
  void InternalLast() override { pos_ = count_ + 1; }
  // Records count from 1 to count_. With three records, gmNext at 3 would reach 4, so the call
  // returns false and leaves pos_ where it was.
  bool GetRecord(TGetMode mode) override {
    int next = mode == gmNext ? pos_ + 1 : mode == gmPrior ? pos_ - 1 : pos_;
    if (next < 1 || next > count_) return false;
    pos_ = next;
    return true;
  }
  // The position is kept in a single byte, which is enough for the one and three records used
  // here.
  TBookmark InternalGetBookmark() const override { return TBookmark(1, static_cast<uint8_t>(pos_)); }
  bool InternalGotoBookmark(const TBookmark& b) override {
    pos_ = b.empty() ? 0 : b[0];
    return true;
  }
  void InternalInsert(bool) override {}
  void InternalPost() override {}
  void InternalDelete() override {}
  Variant GetFieldValue(const TField&) const override { return Variant(pos_); }
  void SetFieldValue(const TField&, const Variant&) override {}

 private:
  int count_;
  // 0 lies before the first record and count_ + 1 behind the last, so a step inward from either
  // end lands on a record.
  int pos_ = 0;
};

class TRecordingLink : public TDataLink {
 public:
  std::vector<std::string> heard;

 protected:
  void ActiveChanged() override { heard.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { heard.push_back(Editing() ? "editing" : "not editing"); }
  void DataSetScrolled(int) override { heard.push_back("scrolled"); }
};

TEST(TDataSource, LinksHearStateChangesAndMoves) {
  TComponent owner;
  auto* data = new TCountDataSet(3, &owner);
  auto* source = new TDataSource(&owner);
  int stateChanges = 0;
  source->OnStateChange = [&](TObject*) { ++stateChanges; };
  TRecordingLink link;
  link.SetDataSource(source);
  source->SetDataSet(data);
  EXPECT_FALSE(link.Active());
  data->Open();
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(source->State(), dsBrowse);
  data->Next();
  source->Edit();
  EXPECT_EQ(data->State(), dsEdit);
  data->Cancel();
  // Disabling the source makes the link inactive although the dataset stays open; this is the
  // inactive and active pair in the middle of the expected list.
  source->SetEnabled(false);
  EXPECT_FALSE(link.Active());
  source->SetEnabled(true);
  data->Close();
  EXPECT_EQ(link.heard, (std::vector<std::string>{"active", "scrolled", "editing", "not editing", "inactive", "active",
                                                  "inactive"}));
  EXPECT_GE(stateChanges, 5);
  // The dataset freed: the source lets go of it.
  delete data;
  EXPECT_EQ(source->DataSet(), nullptr);
  EXPECT_EQ(link.DataSet(), nullptr);
  EXPECT_FALSE(link.Active());
}

TEST(TDataSource, StreamedWithItsDataSet) {
  RegisterClass(TDataSource::StaticClassInfo());
  TComponent form;
  // The dataset is on the form before reading starts, so the name Table1 has a component to
  // resolve to.
  auto* data = new TCountDataSet(1, &form);
  data->SetName(u"Table1");
  ReadComponentFromForm("object Form1: TForm1\n  object DataSource1: TDataSource\n    DataSet = Table1\n"
                        "    AutoEdit = False\n  end\nend\n",
                        &form);
  auto* source = dynamic_cast<TDataSource*>(form.FindComponent(u"DataSource1"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->DataSet(), data);
  EXPECT_FALSE(source->AutoEdit());
  EXPECT_NE(WriteComponentToText(&form).find("DataSet = Table1"), std::string::npos);
}

}  // namespace
