/*
 * Drives an in-memory table through moving, editing, posting, cached updates, sorting, calculated
 * fields and text conversion. Most tests use a small subclass that writes its events into one
 * string and the changes passed to ApplyRecord into another, so an order of steps is checked by
 * comparing text. Rows enter through Append, the field setters and Post, so the dataset must be
 * open first. The helpers that add and list rows empty the event log when they finish, so a test
 * compares the log before it lists the rows.
 */
#include "base/YKMemDataSet.h"

#include <gtest/gtest.h>

#include <functional>

#include "../rtl/RtlPythonOracle.h"

namespace {

// A standalone table Id (integer), Name (string 10), with a log of the events and of
// the changes handed to the source.
class TLogDataSet : public TMemDataSet {
 public:
  // The last argument makes Id a required field, which is why a later Post with an empty Id is
  // refused. Name is not required.
  TLogDataSet() {
    FieldDefs().Add(u"Id", ftInteger, 0, true);
    FieldDefs().Add(u"Name", ftString, 10);
    for (auto [event, name] : {std::pair{&BeforeOpen, "BeforeOpen"}, {&AfterOpen, "AfterOpen"},
                               {&BeforeClose, "BeforeClose"}, {&AfterClose, "AfterClose"},
                               {&BeforeInsert, "BeforeInsert"}, {&AfterInsert, "AfterInsert"},
                               {&BeforeEdit, "BeforeEdit"}, {&AfterEdit, "AfterEdit"},
                               {&BeforePost, "BeforePost"}, {&AfterPost, "AfterPost"},
                               {&BeforeCancel, "BeforeCancel"}, {&AfterCancel, "AfterCancel"},
                               {&BeforeDelete, "BeforeDelete"}, {&AfterDelete, "AfterDelete"},
                               {&BeforeScroll, "BeforeScroll"}, {&AfterScroll, "AfterScroll"},
                               {&OnNewRecord, "OnNewRecord"}})
      *event = [this, name = std::string(name)](TDataSet*) { log += name + " "; };
  }
  // Needs an open dataset and leaves the last added row current. Only the event log is emptied:
  // what the posts sent to ApplyRecord stays in applied until the test clears it.
  void AddRows(std::initializer_list<std::pair<int, const char16_t*>> rows) {
    for (auto [id, name] : rows) {
      Append();
      FieldByName(u"Id")->SetAsInteger(id);
      FieldByName(u"Name")->SetAsString(name);
      Post();
    }
    log.clear();
  }
  // Lists the Ids in the current order, each followed by a comma, or gives an empty string for no
  // rows. It moves the dataset's own cursor, so it belongs outside an edit, because scrolling
  // posts a modified one. The bookmark brings the cursor back afterwards.
  String Ids() {
    String s;
    TBookmark at = Bookmark();
    for (First(); !Eof(); Next()) s += FieldByName(u"Id")->AsString() + u",";
    // An empty table may have no row to return to, so the bookmark is tested before use.
    if (!at.empty() && BookmarkValid(at)) GotoBookmark(at);
    log.clear();
    return s;
  }

  std::string log;
  std::string applied;
  std::function<void(TUpdateStatus)> onApply;

 protected:
  // Notes each change as kind, new Id, slash, old Id: changing 1 to 10 gives "M10/1 ", deleting
  // row 2 gives "D2/2 ", and inserting 1 gives "I1/ " because there is no old value. onApply runs
  // first, so when it throws, the failed change is not noted.
  void ApplyRecord(TUpdateStatus status) override {
    if (onApply) onApply(status);
    // The status is used directly as the index, so the order of these letters must match the
    // values of TUpdateStatus.
    static const char* kinds[] = {"U", "M", "I", "D"};
    applied += std::string(kinds[status]) + StringToUtf8(FieldByName(u"Id")->AsString()) + "/" +
               StringToUtf8(VarToStr(FieldByName(u"Id")->OldValue())) + " ";
  }
};

}  // namespace

TEST(TMemDataSet, NavigationAcrossTheRows) {
  TLogDataSet ds;
  ds.Open();
  // With no rows both ends are true at once, and a field reads as null instead of throwing.
  EXPECT_TRUE(ds.Bof() && ds.Eof() && ds.IsEmpty());
  EXPECT_TRUE(ds.FieldByName(u"Id")->IsNull());
  ds.AddRows({{1, u"a"}, {2, u"b"}, {3, u"c"}});
  EXPECT_EQ(ds.RecordCount(), 3);
  ds.First();
  EXPECT_TRUE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 1);
  // Moving back from the first row sets Bof but leaves that row current.
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.FieldByName(u"Id")->AsInteger(), 1);
  // MoveBy returns the rows really moved: from row 1 of 3, a request for 5 gives 2 and sets Eof.
  // Another step forward gives 0, and one step back gives -1 and lands on row 2, where neither end
  // is set.
  EXPECT_EQ(ds.MoveBy(5), 2);
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName(u"Name")->AsString(), u"c");  // stays on the last row
  EXPECT_EQ(ds.MoveBy(1), 0);
  EXPECT_EQ(ds.MoveBy(-1), -1);
  EXPECT_FALSE(ds.Eof() || ds.Bof());
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 3);
  ds.SetRecNo(2);
  EXPECT_EQ(ds.FieldByName(u"Id")->AsInteger(), 2);
  // Row numbers start at 1, so with three rows 4 is the first one past the end.
  EXPECT_THROW(ds.SetRecNo(4), EDatabaseError);
  EXPECT_EQ(ds.Ids(), u"1,2,3,");
  ds.Close();
  EXPECT_EQ(ds.State(), dsInactive);
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the close
  ds.Open();
  // The rows live only while the dataset is open, so opening again starts with an empty table.
  EXPECT_TRUE(ds.IsEmpty());
}

// Each case acts on a new table holding rows 1 and 2, with row 1 current, and gives the exact
// event log and the Ids left afterwards. An insert goes before the current row, hence "7,1,2,".
// The close case opens the dataset again inside its action, since the checks after it need browse
// state, and puts a bar in the log between the two halves.
TEST(TMemDataSet, EditingStepsFireTheirEventsInOrder) {
  struct Case {
    const char* name;
    std::function<void(TLogDataSet&)> act;
    std::string log;
    String ids;
  };
  const Case cases[] = {
      {"edit post", [](TLogDataSet& d) { d.Edit(); d.FieldByName(u"Id")->SetAsInteger(9); d.Post(); },
       "BeforeEdit AfterEdit BeforePost AfterPost ", u"9,2,"},
      {"edit cancel", [](TLogDataSet& d) { d.Edit(); d.FieldByName(u"Id")->SetAsInteger(9); d.Cancel(); },
       "BeforeEdit AfterEdit BeforeCancel AfterCancel ", u"1,2,"},
      {"insert post", [](TLogDataSet& d) { d.Insert(); d.FieldByName(u"Id")->SetAsInteger(7); d.Post(); },
       "BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll BeforePost AfterPost ", u"7,1,2,"},
      {"append cancel", [](TLogDataSet& d) { d.Append(); d.Cancel(); },
       "BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll BeforeCancel AfterCancel ", u"1,2,"},
      {"delete", [](TLogDataSet& d) { d.Delete(); }, "BeforeDelete BeforeScroll AfterDelete AfterScroll ", u"2,"},
      {"scroll posts a modified edit", [](TLogDataSet& d) { d.Edit(); d.FieldByName(u"Id")->SetAsInteger(5); d.Next(); },
       "BeforeEdit AfterEdit BeforePost AfterPost BeforeScroll AfterScroll ", u"5,2,"},
      {"close cancels", [](TLogDataSet& d) { d.Edit(); d.FieldByName(u"Id")->SetAsInteger(5); d.Close(); d.log += "| "; d.Open(); },
       "BeforeEdit AfterEdit BeforeClose AfterClose | BeforeOpen AfterOpen ", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLogDataSet ds;
    ds.Open();
    ds.AddRows({{1, u"a"}, {2, u"b"}});
    ds.First();
    // First has just logged its own scroll events, which are not part of the case.
    ds.log.clear();
    c.act(ds);
    // This check must come before Ids, which empties the log.
    EXPECT_EQ(ds.log, c.log);
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(ds.Ids(), c.ids);
  }
}

// One dataset goes through all the refusals in turn, and the old value is read again after them to
// show that a refused change alters nothing.
TEST(TMemDataSet, BadEditsAreRefusedAndLoseNothing) {
  TLogDataSet ds;
  ds.Open();
  ds.AddRows({{1, u"a"}});
  TField* id = ds.FieldByName(u"Id");
  TField* name = ds.FieldByName(u"Name");
  // Returns the text of the exception, or "no error" when the call succeeds, so an unexpected
  // success shows up as a wrong message.
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return StringToUtf8(e.Message());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { id->SetAsInteger(2); }), "Dataset not in edit or insert mode");
  ds.Edit();
  EXPECT_EQ(message([&] { name->SetAsString(u"12345678901"); }),
            "Value of field 'Name' is too long (11 characters, at most 10)");
  EXPECT_EQ(name->AsString(), u"a");
  // The range is checked when the value is set, not at Post, so 101 never reaches the row.
  static_cast<TIntegerField*>(id)->SetMinValue(0);
  static_cast<TIntegerField*>(id)->SetMaxValue(100);
  EXPECT_EQ(message([&] { id->SetAsInteger(101); }),
            "101 is not a valid value for field 'Id'. The allowed range is 0 to 100");
  EXPECT_EQ(message([&] { id->SetValue(u"x"); }).empty(), false);
  EXPECT_EQ(id->AsInteger(), 1);
  // Emptying a required field is allowed during the edit and is refused only by Post. The dataset
  // then stays in dsEdit, so the user can correct the value or, as here, cancel and get 1 back.
  id->Clear();
  EXPECT_EQ(message([&] { ds.Post(); }), "Field 'Id' must have a value");
  EXPECT_EQ(ds.State(), dsEdit);
  ds.Cancel();
  EXPECT_EQ(id->AsInteger(), 1);
  EXPECT_EQ(message([&] { ds.FieldByName(u"Nope"); }), "Field 'Nope' not found");
  // A dataset with a name puts it in front of its own messages.
  ds.SetName(u"Data");
  ds.SetReadOnly(true);
  EXPECT_EQ(message([&] { ds.Edit(); }), "Data: Cannot modify a read-only dataset");
  ds.SetReadOnly(false);
  ds.Close();
  // The id and name pointers are not used from here on, because closing removes the default fields
  // they point to.
  EXPECT_EQ(message([&] { ds.Post(); }), "Data: Cannot perform this operation on a closed dataset");
}

// Each case lets the source refuse one post and has OnPostError choose what follows: daFail passes
// the source's error on, daAbort raises EAbort in its place, and daRetry posts again.
TEST(TMemDataSet, PostErrorActionsRetryAbortOrFail) {
  const std::pair<TDataAction, const char*> cases[] = {{daFail, "ESource"}, {daAbort, "EAbort"}, {daRetry, ""}};
  for (auto [action, expected] : cases) {
    TLogDataSet ds;
    ds.Open();
    ds.AddRows({{1, u"a"}});
    // Only the first call fails. With daRetry the second attempt finds the counter at 0 and goes
    // through; a source that kept failing would be retried without end.
    int failures = 1;
    // Set after AddRows, so that the post of the starting row does not use up the one failure.
    ds.onApply = [&](TUpdateStatus) {
      if (failures-- > 0) throw EDatabaseError(u"ESource");
    };
    ds.OnPostError = [action = action](TDataSet*, Exception&, TDataAction& a) { a = action; };
    ds.Edit();
    ds.FieldByName(u"Id")->SetAsInteger(2);
    std::string got;
    try {
      ds.Post();
    } catch (const EAbort&) {
      got = "EAbort";
    } catch (const Exception& e) {
      got = StringToUtf8(e.Message());
    }
    EXPECT_EQ(got, expected);
    // A post that fails or is aborted leaves the edit open, so the Cancel below is needed before
    // the rows can be listed. After a successful retry there is no edit left and Cancel changes
    // nothing.
    EXPECT_EQ(ds.State(), action == daRetry ? dsBrowse : dsEdit);
    ds.Cancel();
    EXPECT_EQ(ds.Ids(), action == daRetry ? u"2," : u"1,");  // a failed post leaves the row as it was
  }
}

// Collects changes while caching is on, first undoing them all, then applying them with a failure
// halfway.
TEST(TMemDataSet, CachedUpdatesApplyInOrderAndCancelRestores) {
  TLogDataSet ds;
  ds.Open();
  ds.AddRows({{1, u"a"}, {2, u"b"}, {3, u"c"}});
  EXPECT_EQ(ds.applied, "I1/ I2/ I3/ ");  // without caching every post goes to the source at once
  ds.applied.clear();
  ds.SetCachedUpdates(true);
  ds.First();
  ds.Edit();
  ds.FieldByName(u"Id")->SetAsInteger(10);
  ds.Post();
  EXPECT_EQ(ds.UpdateStatus(), usModified);
  // The old value is the one from before caching began to collect changes, and it is what the
  // source would need to find the row.
  EXPECT_EQ(ds.FieldByName(u"Id")->OldValue().AsInteger(), 1);
  ds.Next();
  ds.Delete();  // row 2
  ds.Append();
  ds.FieldByName(u"Id")->SetAsInteger(4);
  ds.Post();
  EXPECT_EQ(ds.UpdateStatus(), usInserted);
  ds.Append();
  ds.FieldByName(u"Id")->SetAsInteger(5);
  ds.Post();
  ds.Delete();  // an inserted row deleted again leaves nothing to apply
  EXPECT_TRUE(ds.UpdatesPending());
  // Caching cannot be switched off while changes wait, as they would have no way to the source.
  EXPECT_THROW(ds.SetCachedUpdates(false), EDatabaseError);
  // Row 1 became 10, row 2 is deleted, 3 is untouched, 4 was added, and 5 came and went. Nothing
  // has been sent to the source yet.
  EXPECT_EQ(ds.Ids(), u"10,3,4,");
  EXPECT_EQ(ds.applied, "");

  // Brings back the changed and the deleted row, at their old places, and drops the inserted one.
  ds.CancelUpdates();
  EXPECT_EQ(ds.Ids(), u"1,2,3,");
  EXPECT_FALSE(ds.UpdatesPending());

  ds.First();
  ds.Edit();
  ds.FieldByName(u"Id")->SetAsInteger(10);
  ds.Post();
  ds.Next();
  ds.Delete();
  // The first call sends the change of row 1, and the second throws on the deleted row. That row
  // stays pending, so the next ApplyUpdates sends it alone; sending everything again would put
  // "M10/1" into the log twice.
  int calls = 0;
  ds.onApply = [&](TUpdateStatus) {
    if (++calls == 2) throw EDatabaseError(u"source down");
  };
  EXPECT_THROW(ds.ApplyUpdates(), EDatabaseError);
  ds.onApply = nullptr;
  ds.ApplyUpdates();  // the rest only
  EXPECT_EQ(ds.applied, "M10/1 D2/2 ");
  // Accepts the applied changes as the new starting state, so nothing is pending and the Ids keep
  // their new values.
  ds.CommitUpdates();
  EXPECT_FALSE(ds.UpdatesPending());
  EXPECT_EQ(ds.Ids(), u"10,3,");
}

TEST(TMemDataSet, BookmarksAndSorting) {
  TLogDataSet ds;
  ds.Open();
  ds.AddRows({{3, u"c"}, {1, u"a"}, {2, u"b"}});
  ds.First();
  TBookmark three = ds.Bookmark();
  ds.Last();
  TBookmark two = ds.Bookmark();
  // Bookmarks compare by row position, not by Id: the row with Id 3 is first here and the one with
  // Id 2 is last, so the result is -1.
  EXPECT_EQ(ds.CompareBookmarks(three, two), -1);
  ds.GotoBookmark(three);
  EXPECT_EQ(ds.FieldByName(u"Id")->AsInteger(), 3);
  ds.SetIndexFieldNames(u"Id");
  EXPECT_EQ(ds.FieldByName(u"Id")->AsInteger(), 3);  // the current row stays current
  EXPECT_EQ(ds.Ids(), u"1,2,3,");
  // The suffix :D sorts in descending order: names c, b, a give Ids 3, 2, 1.
  ds.SetIndexFieldNames(u"Name:D");
  EXPECT_EQ(ds.Ids(), u"3,2,1,");
  EXPECT_THROW(ds.SetIndexFieldNames(u"Missing"), EDatabaseError);
  // A bookmark follows its row and not its position, so one taken before the two sorts still finds
  // Id 2.
  ds.GotoBookmark(two);
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(two));
  EXPECT_THROW(ds.GotoBookmark(two), EDatabaseError);
  // Bytes that did not come from Bookmark are refused in the same way as the bookmark of a deleted
  // row.
  EXPECT_THROW(ds.GotoBookmark(TBookmark{1, 2}), EDatabaseError);
}

TEST(TMemDataSet, CalculatedFieldsAndPersistentFields) {
  TLogDataSet ds;
  // Fields added before Open replace the default ones, so the defined Name column gets no field.
  auto id = std::make_unique<TIntegerField>();
  id->SetFieldName(u"Id");
  ds.Fields().Add(std::move(id));
  auto twice = std::make_unique<TIntegerField>();
  twice->SetFieldName(u"Twice");
  twice->SetFieldKind(fkCalculated);
  ds.Fields().Add(std::move(twice));
  ds.OnCalcFields = [](TDataSet* d) {
    // The handler runs in a state of its own, in which a calculated field may be written. The same
    // assignment from browse state is refused further down.
    EXPECT_EQ(d->State(), dsCalcFields);
    d->FieldByName(u"Twice")->SetAsInteger(d->FieldByName(u"Id")->AsInteger() * 2);
  };
  ds.Open();
  EXPECT_EQ(ds.FindField(u"Name"), nullptr);  // only the given fields
  ds.Append();
  ds.FieldByName(u"Id")->SetAsInteger(21);
  // Setting Id to 21 is enough to make Twice 42: the calculation does not wait for Post.
  EXPECT_EQ(ds.FieldByName(u"Twice")->AsInteger(), 42);
  ds.Post();
  EXPECT_EQ(ds.FieldByName(u"Twice")->AsInteger(), 42);
  EXPECT_THROW(ds.FieldByName(u"Twice")->SetAsInteger(1), EDatabaseError);
  // Assigning from a field takes over its name, type and current value.
  TParam p;
  p.Assign(ds.FieldByName(u"Id"));
  EXPECT_EQ(p.Name(), u"Id");
  EXPECT_EQ(p.DataType(), ftInteger);
  EXPECT_EQ(p.AsInteger(), 21);
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 2);  // given fields stay
}

// Moves skip the calculation only while no field is calculated: a field made
// calculated after it joined the list, between two opens, is calculated at the next
// open, with the scroll events as before; once it is gone OnCalcFields no longer runs.
TEST(TMemDataSet, CalcFieldsFollowTheFieldList) {
  TLogDataSet ds;
  // Names the field before the list takes ownership, and the fields are later found by that name.
  auto add = [&](const char16_t* name, std::unique_ptr<TField> f) {
    f->SetFieldName(name);
    return ds.Fields().Add(std::move(f));
  };
  add(u"Id", std::make_unique<TIntegerField>());
  add(u"Name", std::make_unique<TStringField>(ftString, 10));
  add(u"Twice", std::make_unique<TIntegerField>());
  // This pointer stays usable across Open and Close, because fields given by the caller are kept
  // when the dataset closes.
  TField* twice = ds.FieldByName(u"Twice");
  std::string calcs;
  ds.OnCalcFields = [&](TDataSet* d) {
    calcs += "c";
    d->FieldByName(u"Twice")->SetAsInteger(d->FieldByName(u"Id")->AsInteger() * 2);
  };
  EXPECT_FALSE(ds.Fields().HasCalculated());
  twice->SetFieldKind(fkCalculated);
  // Going from one non-data kind to another must not count the field twice, or removing it later
  // would leave HasCalculated true.
  twice->SetFieldKind(fkLookup);  // still not a data field
  EXPECT_TRUE(ds.Fields().HasCalculated());
  ds.Open();
  ds.AddRows({{4, u"a"}, {5, u"b"}});
  ds.First();
  EXPECT_EQ(twice->AsInteger(), 8);
  calcs.clear();
  ds.log.clear();
  ds.Next();
  EXPECT_EQ(ds.log, "BeforeScroll AfterScroll ");
  // One move runs the handler once.
  EXPECT_EQ(calcs, "c");
  EXPECT_EQ(twice->AsInteger(), 10);
  ds.Close();

  // Remove hands ownership back, so the field lives on in gone after the list has let it go.
  std::unique_ptr<TField> gone = ds.Fields().Remove(twice);
  EXPECT_FALSE(ds.Fields().HasCalculated());
  gone->SetFieldKind(fkData);  // no longer the dataset's: its count stays
  EXPECT_FALSE(ds.Fields().HasCalculated());
  ds.Open();
  ds.AddRows({{4, u"a"}, {5, u"b"}});
  calcs.clear();
  ds.First();
  ds.Next();
  EXPECT_EQ(calcs, "");
  // AddRows left the log empty, so these are one pair of events from First and one from Next.
  EXPECT_EQ(ds.log, "BeforeScroll AfterScroll BeforeScroll AfterScroll ");
  ds.Close();
  ds.Fields().Clear();
  EXPECT_FALSE(ds.Fields().HasCalculated());
}

// Values of every kind written as text through the fields and read back, against
// python's decimal and datetime.
TEST(TMemDataSet, TypedFieldsRoundTripAgainstPython) {
  struct Case {
    TFieldType type;
    int size;
    const char16_t* text;
    const char* python;  // prints the expected AsString
  };
  // The values sit at edges. 1.23455 lies halfway between two four-digit results and goes to the
  // even one, 1.2346. -00123.4500 loses its outer zeros and becomes -123.45. A date drops its time
  // of day.
  const Case cases[] = {
      {ftCurrency, 0, u"2.5", "print(2.5)"},
      {ftBCD, 4, u"1.23455", "import decimal;print(decimal.Decimal('1.23455').quantize(decimal.Decimal('0.0001'),"
                             "rounding=decimal.ROUND_HALF_EVEN).normalize())"},
      {ftFMTBcd, 2, u"-00123.4500", "import decimal;print(decimal.Decimal('-00123.4500').normalize())"},
      {ftLargeint, 0, u"-9223372036854775807", "print(-9223372036854775807)"},
      {ftSmallint, 0, u"-32768", "print(-32768)"},
      {ftDateTime, 0, u"2024-02-29 13:05:07",
       "import datetime;print(datetime.datetime(2024,2,29,13,5,7).strftime('%Y-%m-%d %H:%M:%S'))"},
      {ftDate, 0, u"1999-12-31 23:00:00", "import datetime;print(datetime.date(1999,12,31))"},
      {ftWideString, 8, u"\u00e9\u4e2d", "print('\\u00e9\\u4e2d')"},
      {ftMemo, 0, u"memo text", "print('memo text')"},
      {ftBoolean, 0, u"True", "print(True)"},
  };
  // All cases run in one python process and are matched by position, so each one must print
  // exactly one row, in the order of the table.
  std::string script = "import sys\n";
  for (const auto& c : cases) script += std::string(c.python) + "\n";
  auto rows = RunPythonTable(script);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(StringToUtf8(c.text));
    // The column's type differs from case to case, so each gets a dataset of its own.
    TMemDataSet ds;
    ds.FieldDefs().Add(u"V", c.type, c.size);
    if (c.type == ftBCD || c.type == ftFMTBcd) ds.FieldDefs().Items(0)->Precision = 18;
    ds.Open();
    ds.Append();
    ds.FieldByName(u"V")->SetAsString(c.text);
    ds.Post();
    // Reading after the post and a move shows what the row has stored, not just what the setter
    // was given.
    ds.First();
    EXPECT_EQ(StringToUtf8(ds.FieldByName(u"V")->AsString()), rows[i][0]);
  }
}
