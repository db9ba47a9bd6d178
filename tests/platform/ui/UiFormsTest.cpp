// The headless form toolkit driven as the dialogs, the design-time forms and
// the wizard drive it: controls made from code, a test driver in place of a
// user, scripted message boxes and dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ui/UiForms.h"

namespace {

// A control made as the forms make theirs: owned by Owner, placed on Parent.
template <class C>
C* MakeControl(TComponent* owner, TWinControl* parent, const String& name) {
  // The owner goes to the constructor and the parent is set separately. The two may differ, and
  // the lifetime tests rely on that.
  C* c = new C(owner);
  c->SetName(name);
  c->SetParent(parent);
  return c;
}

// A form freed at the end of the test; its controls are made with it as owner.
struct FormFixture : ::testing::Test {
  TUiDriver ui;
  TForm* form = new TForm(nullptr);
  std::vector<String> log;

  // The destructor body runs before the members are destroyed, so the form and its controls go
  // while the driver and the log their handlers write to still exist.
  ~FormFixture() override { delete form; }

  template <class C>
  C* Make(TWinControl* parent, const String& name) {
    return MakeControl<C>(form, parent, name);
  }
  // Records OnEnter and OnExit of a control as "enter:name" / "exit:name".
  void Watch(TWinControl* c) {
    // The cast is valid because the sender is the watched control itself. Assigning here replaces
    // a handler set earlier, and a test that later sets its own OnExit loses the log entry in
    // turn.
    c->OnEnter = [this](TObject* s) { log.push_back(u"enter:" + static_cast<TComponent*>(s)->Name()); };
    c->OnExit = [this](TObject* s) { log.push_back(u"exit:" + static_cast<TComponent*>(s)->Name()); };
  }
};

using UiFocus = FormFixture;

TEST_F(UiFocus, FocusableOnlyWhenItAndItsParentsAreVisibleAndEnabled) {
  // Apart from the first row, each row turns off one flag, so a wrong result points at the one
  // condition that was missed.
  struct Case {
    const char* what;
    bool panelVisible, panelEnabled, editVisible, editEnabled, formEnabled, expected;
  };
  const Case cases[] = {
      {"all visible and enabled", true, true, true, true, true, true},
      {"edit hidden", true, true, false, true, true, false},
      {"edit disabled", true, true, true, false, true, false},
      {"panel hidden", false, true, true, true, true, false},
      {"panel disabled", true, false, true, true, true, false},
      {"form disabled", true, true, true, true, false, false},
  };
  auto* panel = Make<TPanel>(form, u"panel");
  auto* edit = Make<TEdit>(panel, u"edit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All five flags are set anew for each row, so nothing carries over from the row before.
    panel->SetVisible(c.panelVisible);
    panel->SetEnabled(c.panelEnabled);
    edit->SetVisible(c.editVisible);
    edit->SetEnabled(c.editEnabled);
    form->SetEnabled(c.formEnabled);
    EXPECT_EQ(edit->CanFocus(), c.expected);
  }
  // Not on a form at all.
  auto* loose = new TEdit(form);
  // The form owns this edit, but it has no parent. Ownership alone does not make a control
  // focusable.
  EXPECT_FALSE(loose->CanFocus());
  EXPECT_THROW(loose->SetFocus(), EInvalidOperation);
}

TEST_F(UiFocus, ExitThenEnterOnEveryFocusChangeAndAnExitThatRaisesKeepsTheFocus) {
  auto* a = Make<TEdit>(form, u"a");
  auto* b = Make<TEdit>(form, u"b");
  auto* c = Make<TEdit>(form, u"c");
  Watch(a);
  Watch(b);
  Watch(c);
  form->SetActiveControl(b);  // remembered while hidden: no events
  EXPECT_TRUE(log.empty());
  // Showing the form gives the focus to the remembered control, which is when the first enter
  // event arrives.
  form->Show();
  EXPECT_EQ(log, (std::vector<String>{u"enter:b"}));
  EXPECT_TRUE(b->Focused());

  log.clear();
  ui.Leave(*b);  // tab order: a, b, c
  EXPECT_EQ(log, (std::vector<String>{u"exit:b", u"enter:c"}));
  log.clear();
  ui.Leave(*c);  // wraps around
  EXPECT_EQ(log, (std::vector<String>{u"exit:c", u"enter:a"}));

  // A validation in OnExit: the focus stays, the error reaches the handler.
  std::vector<String> errors;
  Application().OnException = [&](TObject*, const Exception& e) { errors.push_back(e.Message()); };
  // This takes the place of the logging handler on a, so a refused exit logs nothing for a. The
  // empty log below then also proves that b was not entered.
  a->OnExit = [](TObject*) { throw EConvertError(u"'x' is not a valid integer value"); };
  log.clear();
  ui.Click(*b);
  EXPECT_EQ(form->ActiveControl(), a);
  EXPECT_EQ(errors, (std::vector<String>{u"'x' is not a valid integer value"}));
  EXPECT_TRUE(log.empty());
  // From code the error goes to the caller.
  EXPECT_THROW(b->SetFocus(), EConvertError);
  EXPECT_EQ(form->ActiveControl(), a);
  // The handler refers to the local errors vector, so it must be detached before that vector goes
  // away.
  Application().OnException = nullptr;

  // A shown form refuses a control that cannot take the focus.
  c->SetEnabled(false);
  EXPECT_THROW(form->SetActiveControl(c), EInvalidOperation);
}

TEST_F(UiFocus, TabOrderWalksParentsDepthFirstAndSkipsWhatCannotBeFocused) {
  auto* p1 = Make<TPanel>(form, u"p1");
  auto* p2 = Make<TPanel>(form, u"p2");
  auto* x = Make<TEdit>(p2, u"x");
  auto* y = Make<TEdit>(p1, u"y");
  auto* z = Make<TButton>(p1, u"z");
  auto* label = Make<TLabel>(p1, u"label");
  (void)label;
  // Moving p2 to the front shifts p1 to position 1. Tab order is counted among the children of one
  // parent.
  p2->SetTabOrder(0);  // p2 first now
  EXPECT_EQ(p1->TabOrder(), 1);
  form->Show();
  EXPECT_EQ(form->ActiveControl(), x);  // the first tab stop in tab order
  std::vector<TWinControl*> order;
  TWinControl* at = x;
  // Starting from x, p2 has nothing more to offer, so the walk enters p1 and finds y and z, then
  // wraps to x. The label is not part of the walk.
  for (int i = 0; i < 3; ++i) {
    at = form->FindNextControl(at, true, true);
    order.push_back(at);
  }
  EXPECT_EQ(order, (std::vector<TWinControl*>{y, z, x}));
  y->SetVisible(false);
  EXPECT_EQ(form->FindNextControl(x, true, true), z);
  // The second argument is the direction. Backwards from x the walk wraps to the last control,
  // which is z; forwards it also lands on z, because y is hidden.
  EXPECT_EQ(form->FindNextControl(x, false, true), z);
  // z now comes before y, so z is still next after y becomes visible again.
  z->SetTabOrder(0);
  y->SetVisible(true);
  EXPECT_EQ(form->FindNextControl(x, true, true), z);
}

TEST_F(UiFocus, ControlsOnAnInactivePageCannotTakeTheFocus) {
  auto* pages = Make<TPageControl>(form, u"pages");
  auto* one = Make<TTabSheet>(pages, u"one");
  auto* two = Make<TTabSheet>(pages, u"two");
  auto* onOne = Make<TEdit>(one, u"onOne");
  auto* onTwo = Make<TEdit>(two, u"onTwo");
  form->Show();
  EXPECT_EQ(pages->ActivePage(), one);
  EXPECT_TRUE(onOne->CanFocus());
  EXPECT_FALSE(onTwo->CanFocus());
  // The driver refuses to do what a user could not do, so typing into a control on a hidden page
  // is an error in the script.
  EXPECT_THROW(ui.Type(*onTwo, u"x"), EUiScriptError);

  int changing = 0, changed = 0;
  bool allow = false;
  // The handler answers through its reference parameter. While allow is false the page switch is
  // refused, and OnChange is not called.
  pages->OnChanging = [&](TObject*, bool& a) {
    ++changing;
    a = allow;
  };
  pages->OnChange = [&](TObject*) { ++changed; };
  ui.SelectPage(*pages, 1);  // refused by OnChanging
  EXPECT_EQ(pages->ActivePage(), one);
  allow = true;
  ui.SelectPage(*pages, 1);
  EXPECT_EQ(pages->ActivePage(), two);
  EXPECT_EQ(two->PageIndex(), 1);
  EXPECT_TRUE(onTwo->CanFocus());
  EXPECT_FALSE(onOne->CanFocus());
  // Both attempts asked OnChanging, but only the second went through to OnChange.
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 1);
  pages->SetActivePageIndex(0);  // from code: no events
  EXPECT_EQ(changed, 1);
  delete two;
  EXPECT_EQ(pages->PageCount(), 1);
}

TEST_F(UiFocus, AHiddenFormRemembersItsActiveControlAndFallsBackWhenItCannotBeFocused) {
  auto* first = Make<TEdit>(form, u"first");
  auto* second = Make<TEdit>(form, u"second");
  form->SetActiveControl(second);
  // The choice was valid when it was made. It is checked again when the form shows, and the focus
  // then goes to the first control able to take it.
  second->SetEnabled(false);  // after it was chosen, before the form shows
  form->Show();
  EXPECT_EQ(form->ActiveControl(), first);
  form->Hide();
  second->SetEnabled(true);
  form->SetActiveControl(second);
  form->Show();
  EXPECT_TRUE(second->IsFocused());
  delete second;  // the form forgets a freed active control
  EXPECT_EQ(form->ActiveControl(), nullptr);
}

TEST(UiLifetime, ParentsFreeTheirControlsWhoeverOwnsThem) {
  // Owner and parent are separate objects here: the controls are owned by a plain component but
  // placed on a form. Deleting either side must take them off the other, or they would be freed
  // twice.
  auto* owner = new TComponent(nullptr);
  auto* form = new TForm(nullptr);
  auto* panel = MakeControl<TPanel>(owner, form, u"panel");
  auto* edit = MakeControl<TEdit>(owner, panel, u"edit");
  auto* label = MakeControl<TLabel>(owner, panel, u"label");
  label->SetFocusControl(edit);
  EXPECT_EQ(owner->ComponentCount(), 3);
  delete edit;
  // The label had a pointer to the edit, and it is cleared when the edit is freed, so it cannot
  // dangle.
  EXPECT_EQ(label->FocusControl(), nullptr);
  EXPECT_EQ(panel->ControlCount(), 1);
  delete form;  // frees the panel and the label, which leave their owner
  EXPECT_EQ(owner->ComponentCount(), 0);
  delete owner;
}

TEST(UiLifetime, AMessageHandlerThatRaisesDoesNotStopTheQueue) {
  struct Failing : TForm {
    using TForm::TForm;
    int delivered = 0;
    // Counts before throwing, so a message whose handler raises still shows up as delivered.
    void WndProc(TMessage& m) override {
      ++delivered;
      if (m.WParam == 1) throw EInvalidOperation(u"bad message");
    }
  };
  TUiDriver ui;
  auto* f = new Failing(nullptr);
  PostMessage(f, WM_USER, 1);
  PostMessage(f, WM_USER, 2);
  // The error from the first message becomes an error box that the driver records, and the loop
  // goes on to the second message.
  Application().ProcessMessages();
  EXPECT_EQ(f->delivered, 2);
  ASSERT_EQ(ui.Prompts().size(), 1u);
  EXPECT_EQ(ui.Prompts()[0].Text, u"bad message");
  delete f;
}

using UiChange = FormFixture;

TEST_F(UiChange, OnChangeWhenTextIsSetOrTypedButNotWhenTheItemIndexIsSetFromCode) {
  auto* edit = Make<TEdit>(form, u"edit");
  auto* combo = Make<TComboBox>(form, u"combo");
  auto* list = Make<TComboBox>(form, u"list");
  list->SetStyle(csDropDownList);
  auto* memo = Make<TMemo>(form, u"memo");
  // The casts give both boxes the same pointer type, which the braced list needs. They behave
  // differently because one is editable and the other is a fixed list.
  for (TCustomComboBox* c : {static_cast<TCustomComboBox*>(combo), static_cast<TCustomComboBox*>(list)}) {
    c->Items().Add(u"Windows");
    c->Items().Add(u"SQL Server");
  }
  // Keyed by sender, so one shared handler can count the changes of four controls separately.
  std::map<const TObject*, int> changes;
  edit->OnChange = combo->OnChange = list->OnChange = memo->OnChange = [&](TObject* s) { ++changes[s]; };
  form->Show();

  // The rows run in order on the same controls and build on one another. "edit same text again"
  // expects no change because the row before it set the same text, and "combo picked again" relies
  // on the pick just before it.
  struct Case {
    const char* what;
    std::function<void()> act;
    TControl* control;
    int changes;
    String text;
    int itemIndex;  // -2: not a combo box
  };
  const Case cases[] = {
      {"edit text from code", [&] { edit->SetText(u"sa"); }, edit, 1, u"sa", -2},
      {"edit same text again", [&] { edit->SetText(u"sa"); }, edit, 0, u"sa", -2},
      {"edit typed (one change a character)", [&] { ui.Type(*edit, u"abc"); }, edit, 3, u"abc", -2},
      {"edit cleared by typing", [&] { ui.Type(*edit, u""); }, edit, 1, u"", -2},
      {"combo text from code matching an item", [&] { combo->SetText(u"sql server"); }, combo, 1, u"sql server", 1},
      {"combo text from code matching none", [&] { combo->SetText(u"other"); }, combo, 1, u"other", -1},
      {"combo item index from code", [&] { combo->SetItemIndex(0); }, combo, 0, u"Windows", 0},
      {"combo picked by the user", [&] { ui.Pick(*combo, 1); }, combo, 1, u"SQL Server", 1},
      {"combo picked again (same item)", [&] { ui.Pick(*combo, u"SQL Server"); }, combo, 0, u"SQL Server", 1},
      {"list item index from code", [&] { list->SetItemIndex(1); }, list, 0, u"SQL Server", 1},
      {"list text from code picks the item", [&] { list->SetText(u"windows"); }, list, 1, u"Windows", 0},
      {"list text from code matching none", [&] { list->SetText(u"other"); }, list, 1, u"", -1},
      {"list picked by the user", [&] { ui.Pick(*list, 0); }, list, 1, u"Windows", 0},
      {"memo text from code", [&] { memo->SetText(u"SELECT 1\nGO"); }, memo, 1, u"SELECT 1\nGO", -2},
      {"memo line added", [&] { memo->Lines().Add(u"SELECT 2"); }, memo, 1, u"SELECT 1\nGO\nSELECT 2", -2},
      {"memo typed", [&] { ui.Type(*memo, u"ab"); }, memo, 2, u"ab", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied before each action, so the count belongs to this row alone. Looking up a control
    // that did not fire gives zero.
    changes.clear();
    c.act();
    EXPECT_EQ(changes[c.control], c.changes);
    EXPECT_EQ(c.control->Text(), c.text);
    // -2 marks controls that are not combo boxes, for which the cast below would be invalid.
    if (c.itemIndex != -2) {
      EXPECT_EQ(static_cast<TCustomComboBox*>(c.control)->ItemIndex(), c.itemIndex);
    }
  }
  EXPECT_EQ(memo->Lines().Count(), 1);
  EXPECT_THROW(ui.Type(*list, u"x"), EUiScriptError);  // a fixed list takes no typing
}

TEST_F(UiChange, ItemIndexFollowsTheItemsAndAnEditableBoxKeepsItsText) {
  auto* combo = Make<TComboBox>(form, u"combo");
  combo->Items().SetText(u"a\nb\nc\n");
  combo->SetItemIndex(1);
  // The selection belongs to the item, not to the position. With "b" selected at 1, an insert at 0
  // moves it to 2, deleting that line moves it back to 1, and deleting "b" itself leaves -1.
  combo->Items().Insert(0, u"first");
  EXPECT_EQ(combo->ItemIndex(), 2);
  combo->Items().Delete(0);
  EXPECT_EQ(combo->ItemIndex(), 1);
  combo->Items().Delete(1);
  EXPECT_EQ(combo->ItemIndex(), -1);
  EXPECT_EQ(combo->Text(), u"b");  // an editable box keeps what it shows
  combo->Items().Clear();
  EXPECT_EQ(combo->Text(), u"b");
  EXPECT_THROW(combo->SetItemIndex(0), EListError);

  auto* list = Make<TComboBox>(form, u"list");
  list->SetStyle(csDropDownList);
  list->Items().SetText(u"x\ny\n");
  list->SetItemIndex(1);
  // A fixed list can show nothing but one of its items, so its text goes with them, unlike the
  // editable box above.
  list->Items().Clear();
  EXPECT_EQ(list->Text(), u"");
}

TEST_F(UiChange, DropDownFiresItsEventsAndAPickUsesTheItemsItFilled) {
  auto* combo = Make<TComboBox>(form, u"servers");
  int drops = 0, popups = 0;
  // The list is filled only when the box drops down, the way a server list is fetched on demand. A
  // pick therefore has to drop the box first, or it would find nothing to choose.
  combo->OnDropDown = [&](TObject*) {
    ++drops;
    combo->Items().Clear();
    combo->Items().Add(u"alpha");
    combo->Items().Add(u"beta");
  };
  combo->OnPopup = [&](TObject*) { ++popups; };
  form->Show();
  ui.DropDown(*combo);
  // A second drop-down without closing the box in between fires both events again.
  ui.DropDown(*combo);
  EXPECT_EQ(drops, 2);
  EXPECT_EQ(popups, 2);
  ui.Pick(*combo, u"beta");  // already down: no third drop-down
  EXPECT_EQ(drops, 2);
  EXPECT_FALSE(combo->DroppedDown());
  EXPECT_EQ(combo->Text(), u"beta");
  ui.Pick(*combo, 0);  // drops down first
  EXPECT_EQ(drops, 3);
  EXPECT_THROW(ui.Pick(*combo, u"gamma"), EUiScriptError);
}

TEST_F(UiChange, RadioButtonsAreExclusiveWithinTheirParentAndGroup) {
  auto* g1 = Make<TPanel>(form, u"g1");
  auto* g2 = Make<TPanel>(form, u"g2");
  auto* a = Make<TRadioButton>(g1, u"a");
  auto* b = Make<TRadioButton>(g1, u"b");
  auto* c = Make<TRadioButton>(g1, u"c");
  // Takes c out of the default group, so it can stay checked next to a or b although they share a
  // parent.
  c->SetGroupName(u"other");
  auto* d = Make<TRadioButton>(g2, u"d");
  std::vector<String> clicks;
  // r is captured by value because the loop variable changes on each pass; the handler would
  // otherwise name the wrong button.
  for (TRadioButton* r : {a, b, c, d}) r->OnClick = [&, r](TObject*) { clicks.push_back(r->Name()); };
  form->Show();

  // The states build up from row to row. After b is checked, checking c clears nothing because its
  // group differs, and the last row clears b alone.
  struct Case {
    TRadioButton* act;
    bool a, b, c, d;
  };
  const Case cases[] = {
      {a, true, false, false, false},
      {b, false, true, false, false},
      {c, false, true, true, false},  // another group name
      {d, false, true, true, true},    // another parent
      {a, true, false, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.act->Name()));
    ui.Check(*k.act);
    EXPECT_EQ(a->Checked(), k.a);
    EXPECT_EQ(b->Checked(), k.b);
    EXPECT_EQ(c->Checked(), k.c);
    EXPECT_EQ(d->Checked(), k.d);
  }
  EXPECT_EQ(clicks, (std::vector<String>{u"a", u"b", u"c", u"d", u"a"}));
  ui.Check(*a);  // already checked: no click
  EXPECT_EQ(clicks.size(), 5u);
}

TEST_F(UiChange, CheckBoxesAndCheckListBoxes) {
  auto* box = Make<TCheckBox>(form, u"box");
  auto* units = Make<TCheckListBox>(form, u"units");
  int clicks = 0, checks = 0;
  box->OnClick = [&](TObject*) { ++clicks; };
  units->OnClickCheck = [&](TObject*) { ++checks; };
  // Set before the items are added, so indexes follow the sorted order: Data is 0, Main is 1 and
  // Unit2 is 2.
  units->SetSorted(true);
  units->Items().Add(u"Unit2.pas");
  units->Items().Add(u"Main.pas");
  units->Items().Add(u"Data.pas");
  EXPECT_EQ(units->Items().Text(), u"Data.pas\nMain.pas\nUnit2.pas\n");
  form->Show();

  box->SetChecked(true);  // from code too
  EXPECT_EQ(clicks, 1);
  ui.Check(*box, false);
  EXPECT_FALSE(box->IsChecked());
  EXPECT_EQ(clicks, 2);

  // Checking everything from code stays silent on this control, while SetChecked on the check box
  // above does raise its click event.
  units->CheckAll(true);
  EXPECT_EQ(checks, 0);
  ui.CheckItem(*units, 1, false);
  EXPECT_FALSE(units->Checked(1));
  EXPECT_TRUE(units->Checked(0));
  EXPECT_EQ(checks, 1);
  // Beta lands at 0 unchecked and moves the others up by one: Data is still checked at 1, Main
  // unchecked at 2 and Unit2 checked at 3.
  units->Items().Add(u"Beta.pas");  // sorted in; the checks stay with their items
  EXPECT_EQ(units->Items()[0], u"Beta.pas");
  EXPECT_FALSE(units->Checked(0));
  EXPECT_TRUE(units->Checked(1));
  EXPECT_FALSE(units->Checked(2));
  EXPECT_TRUE(units->Checked(3));
}

using UiModal = FormFixture;

TEST_F(UiModal, ModalResultEndsShowModalAfterCloseQueryAndClose) {
  auto* ok = Make<TButton>(form, u"ok");
  ok->SetModalResult(mrOk);
  auto* cancel = Make<TButton>(form, u"cancel");
  cancel->SetModalResult(mrCancel);
  cancel->SetCancel(true);
  form->SetName(u"dialog");
  form->OnShow = [&](TObject*) { log.push_back(u"show"); };
  form->OnActivate = [&](TObject*) { log.push_back(u"activate"); };
  int queries = 0;
  form->OnCloseQuery = [&](TObject*, bool& canClose) {
    log.push_back(u"closequery");
    // The first query leaves canClose false and the second makes it true, so the dialog survives
    // OK and closes on the attempt after it.
    canClose = ++queries > 1;  // the first close is refused
  };
  form->OnClose = [&](TObject*, TCloseAction&) { log.push_back(u"close"); };
  form->OnHide = [&](TObject*) { log.push_back(u"hide"); };
  // Each function is one step run by the modal loop. The first clicks OK, whose result is refused
  // by the close query and reset to mrNone. That keeps the loop alive for the second step, where
  // Escape triggers the Cancel button.
  ui.WhenModal({[&](TCustomForm&) { ui.Click(*ok); },
                [&](TCustomForm& f) {
                  EXPECT_EQ(f.ModalResult(), mrNone);  // refused: reset
                  EXPECT_TRUE(f.Visible());
                  ui.PressEscape(f);
                }},
               u"dialog");
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_FALSE(form->Visible());
  // Two queries but one close and one hide: a refused query stops the sequence before OnClose.
  EXPECT_EQ(log, (std::vector<String>{u"show", u"activate", u"closequery", u"closequery", u"close", u"hide"}));
  EXPECT_EQ(Screen().ActiveForm(), nullptr);
}

TEST_F(UiModal, HandlerExceptionsGoToTheApplicationNotOutOfShowModal) {
  auto* go = Make<TButton>(form, u"go");
  int attempts = 0;
  go->OnClick = [&](TObject*) {
    // Attempts one and two raise, and the third sets the result that ends the dialog.
    if (++attempts < 3) throw EDatabaseError(u"Login failed for user 'sa'.");
    form->SetModalResult(mrOk);
  };
  // EAbort is swallowed without a message, so four steps leave two recorded prompts. The loop goes
  // on after each exception.
  ui.WhenModal({[&](TCustomForm&) { ui.Click(*go); }, [&](TCustomForm&) { ui.Click(*go); },
                [&](TCustomForm&) { throw EAbort(u"silent"); }, [&](TCustomForm&) { ui.Click(*go); }});
  EXPECT_EQ(form->ShowModal(), mrOk);
  // Without OnException the handler shows the error in a message box.
  ASSERT_EQ(ui.Prompts().size(), 2u);
  EXPECT_EQ(ui.Prompts()[0].Kind, pkException);
  EXPECT_EQ(ui.Prompts()[0].DlgType, mtError);
  EXPECT_EQ(ui.Prompts()[0].Text, u"Login failed for user 'sa'.");

  // With one, the handler hears of it with the sender.
  std::vector<String> seen;
  Application().OnException = [&](TObject* sender, const Exception& e) {
    seen.push_back(static_cast<TComponent*>(sender)->Name() + u": " + e.ClassName());
  };
  // Starting from zero again makes the same button fail twice more before it succeeds.
  attempts = 0;
  ui.WhenModal({[&](TCustomForm&) { ui.Click(*go); }, [&](TCustomForm&) { throw EConvertError(u"x"); },
                [&](TCustomForm&) { go->Click(); }, [&](TCustomForm&) { go->Click(); }});
  EXPECT_EQ(form->ShowModal(), mrOk);
  Application().OnException = nullptr;
  // A click made through the driver reports the button as sender. An exception that leaves the
  // step itself, including one from a direct call of Click, arrives with a sender whose name is
  // empty.
  EXPECT_EQ(seen, (std::vector<String>{u"go: EDatabaseError", u": EConvertError", u": EDatabaseError"}));
}

TEST_F(UiModal, ScriptErrorsLeaveShowModalWithTheFormHidden) {
  auto* button = Make<TButton>(form, u"button");
  button->SetEnabled(false);
  form->SetName(u"dialog");
  struct Case {
    const char* what;
    std::function<void()> script;
  };
  // Each row prepares a script that cannot bring the dialog to an end. These errors come out of
  // ShowModal, unlike exceptions from handlers, so a broken script fails the test and does not
  // hang it.
  const Case cases[] = {
      {"steps used up", [&] { ui.WhenModal({[](TCustomForm&) {}}); }},
      {"no script at all", [] {}},
      {"click on a disabled button", [&] { ui.WhenModal({[&](TCustomForm&) { ui.Click(*button); }}); }},
      {"a question nobody answers",
       [&] { ui.WhenModal({[](TCustomForm&) { MessageDlg(u"Save?", mtConfirmation, mbYesNo); }}); }},
      {"a script for another form", [&] { ui.WhenModal({}, u"other"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    EXPECT_THROW(form->ShowModal(), EUiScriptError);
    // The form must be fully closed again after the error, because the next row shows the same
    // form modally.
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(form->Modal());
  }
  // OnShow setting the result closes the form without any script.
  form->OnShow = [](TObject* s) { static_cast<TCustomForm*>(s)->SetModalResult(mrIgnore); };
  // The result is already set when the form has been shown, so the loop ends without asking for a
  // step.
  EXPECT_EQ(form->ShowModal(), mrIgnore);
}

TEST_F(UiModal, AFormShownModallyFromAStepTakesTheNextScript) {
  auto* inner = new TForm(nullptr);
  inner->SetName(u"inner");
  auto* innerOk = MakeControl<TButton>(inner, inner, u"innerOk");
  innerOk->SetModalResult(mrOk);
  auto* open = Make<TButton>(form, u"open");
  TModalResult innerResult = mrNone;
  // The inner ShowModal runs inside the click of the outer form, so the outer step does not return
  // until the inner form has closed.
  open->OnClick = [&](TObject*) { innerResult = inner->ShowModal(); };
  int outerActivations = 0;
  form->OnActivate = [&](TObject*) { ++outerActivations; };
  form->SetName(u"outer");
  // Both scripts are queued before anything is shown and are matched by form name. The first outer
  // step opens the inner form, the inner script closes it with Enter, and then the second outer
  // step runs.
  ui.WhenModal({[&](TCustomForm&) { ui.Click(*open); },
                [&](TCustomForm& f) {
                  EXPECT_EQ(Screen().ActiveForm(), &f);
                  f.SetModalResult(mrYes);
                }},
               u"outer");
  ui.WhenModal({[&](TCustomForm& f) {
                  EXPECT_EQ(Screen().ActiveForm(), inner);
                  EXPECT_FALSE(form->Active());
                  EXPECT_TRUE(innerOk->Focused());
                  ui.PressEnter(f);  // clicks the focused button, default or not
                }},
               u"inner");
  EXPECT_EQ(form->ShowModal(), mrYes);
  EXPECT_EQ(innerResult, mrOk);
  EXPECT_EQ(outerActivations, 2);  // shown, and back after the inner form
  EXPECT_EQ(ui.PendingModalScripts(), 0);
  delete inner;
}

TEST_F(UiModal, PostedMessagesAreDeliveredByTheModalLoopAndProcessMessages) {
  struct MessageForm : TForm {
    using TForm::TForm;
    std::vector<intptr_t> got;
    // Records its own message and passes everything on to TForm, which still has to handle
    // WM_CLOSE.
    void WndProc(TMessage& m) override {
      if (m.Msg == WM_USER + 1) got.push_back(m.WParam);
      TForm::WndProc(m);
    }
  };
  auto* f = new MessageForm(nullptr);
  ui.WhenModal({[&](TCustomForm&) {
                  // Posting only queues the message. The modal loop delivers it before the next
                  // step, which is where it is checked.
                  PostMessage(f, WM_USER + 1, 7);
                  EXPECT_TRUE(f->got.empty());  // not yet: queued
                },
                [&](TCustomForm&) {
                  EXPECT_EQ(f->got, (std::vector<intptr_t>{7}));
                  PostMessage(f, WM_CLOSE);  // a modal form closes with Cancel
                }});
  EXPECT_EQ(f->ShowModal(), mrCancel);

  // With no modal loop running, a posted message waits until ProcessMessages is called.
  PostMessage(f, WM_USER + 1, 8);
  EXPECT_EQ(Application().PendingMessageCount(), 1);
  Application().ProcessMessages();
  EXPECT_EQ(f->got, (std::vector<intptr_t>{7, 8}));
  PostMessage(f, WM_USER + 1, 9);
  delete f;  // nothing reaches a freed control
  EXPECT_EQ(Application().PendingMessageCount(), 0);
}

TEST_F(UiModal, ActionsFollowTheirUpdateAndRunInsteadOfOnClick) {
  auto* frame = Make<TFrame>(form, u"frame");
  // The frame owns the action, not the form, so the update has to reach actions below nested
  // owners too.
  auto* next = new TAction(frame);  // owned through a frame
  next->SetCaption(u"Next >");
  bool allowed = false;
  int executed = 0;
  next->OnUpdate = [&](TObject* s) { static_cast<TAction*>(s)->SetEnabled(allowed); };
  next->OnExecute = [&](TObject*) { ++executed; };
  auto* button = Make<TButton>(form, u"btNext");
  button->SetAction(next);
  EXPECT_EQ(button->Caption(), u"Next >");
  form->Show();
  // Idle runs the OnUpdate handler, and the action passes its enabled state on to the button.
  // Changing the allowed variable has no effect until the next Idle.
  Application().Idle();
  EXPECT_FALSE(button->Enabled());
  EXPECT_THROW(ui.Click(*button), EUiScriptError);
  allowed = true;
  Application().Idle();
  ui.Click(*button);
  EXPECT_EQ(executed, 1);
  // The button keeps a pointer to its action, and freeing the action clears it.
  delete next;
  EXPECT_EQ(button->Action(), nullptr);
}

TEST(UiMessages, MessageBoxesAreAnsweredFromTheScriptAndRecorded) {
  TUiDriver ui;
  ShowMessage(u"Done.");  // one button: answers itself
  // Answers wait in a queue and are used in order. A box with a single button takes none, so this
  // one goes to the question below.
  ui.Answer(mrNo);
  EXPECT_EQ(MessageDlg(u"Save changes?", mtConfirmation, mbYesNoCancel), mrNo);
  // An answer can also be a function that looks at the prompt and decides. Here it returns IDOK
  // because the icon flag makes the box an information box.
  ui.Answer([](const TUiPrompt& p) { return p.DlgType == mtInformation ? IDOK : IDCANCEL; });
  EXPECT_EQ(Application().MessageBox(u"Replace failed.", u"BDE/ADO Migration Wizard", MB_OKCANCEL | MB_ICONINFORMATION),
            IDOK);
  EXPECT_EQ(Application().MessageBox(u"Project was not saved.", u"Wizard", MB_OK | MB_ICONERROR), IDOK);
  ui.Answer(mrOk);
  EXPECT_THROW(MessageDlg(u"Retry?", mtWarning, mbAbortRetryIgnore), EUiScriptError);  // OK is not offered

  const auto& p = ui.Prompts();
  // Five boxes were shown, and the one whose answer was refused is recorded too. The assertion
  // stops the test before the indexed reads below could run past the end.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].Kind, pkShowMessage);
  EXPECT_EQ(p[1].Kind, pkMessageDlg);
  EXPECT_EQ(p[1].Buttons, mbYesNoCancel);
  EXPECT_EQ(p[1].Answer, mrNo);
  EXPECT_EQ(p[2].Kind, pkMessageBox);
  EXPECT_EQ(p[2].Caption, u"BDE/ADO Migration Wizard");
  EXPECT_EQ(p[3].DlgType, mtError);
  EXPECT_EQ(ui.PendingAnswers(), 0);
}

TEST(UiMessages, FileAndFolderDialogsTakeTheScriptedChoice) {
  TUiDriver ui;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kvor-ui-dialogs";
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "a.sdf";
  // The temporary stream closes at the end of the statement, so the file is on disk before a
  // dialog checks that it exists.
  std::ofstream(file) << "x";
  String dirText = Utf8ToString(dir.string()), fileText = Utf8ToString(file.string());

  auto* open = new TOpenDialog(nullptr);
  open->SetFilter(u"SQL Server Database Files (*.sdf)|*.sdf|All Files (*.*)|*.*");
  open->SetOptions(open->Options() | OpenOptions({ofPathMustExist, ofFileMustExist}));
  ui.AnswerFile(fileText);
  EXPECT_TRUE(open->Execute());
  EXPECT_EQ(open->FileName(), fileText);
  ui.CancelFile();
  EXPECT_FALSE(open->Execute());
  // Cancelling leaves the name from the previous successful run in place.
  EXPECT_EQ(open->FileName(), fileText);
  ui.AnswerFile(dirText + u"/missing.sdf");
  EXPECT_THROW(open->Execute(), EUiScriptError);
  EXPECT_THROW(open->Execute(), EUiScriptError);  // nothing scripted
  delete open;

  String chosen = u"start";
  ui.AnswerFile(dirText);
  EXPECT_TRUE(SelectDirectory(u"Select directory", u"", chosen));
  EXPECT_EQ(chosen, dirText);
  // Four calls of Execute and one folder selection make five prompts, failed calls included, so
  // the folder prompt is at index 4.
  ASSERT_EQ(ui.Prompts().size(), 5u);
  EXPECT_EQ(ui.Prompts()[0].Filter, u"SQL Server Database Files (*.sdf)|*.sdf|All Files (*.*)|*.*");
  EXPECT_EQ(ui.Prompts()[4].Kind, pkSelectDirectory);
  EXPECT_EQ(ui.Prompts()[4].Text, u"Select directory");
  // The prompt holds the folder as it was before the dialog ran; the variable itself has since
  // been overwritten with the choice.
  EXPECT_EQ(ui.Prompts()[4].FileName, u"start");
  std::filesystem::remove_all(dir);
}

TEST(UiScreen, WaitCursorNestsAndTheGuardRestores) {
  EXPECT_EQ(Screen().Cursor(), crDefault);
  StartWait();
  // The calls are counted: after two starts, one stop still leaves the hourglass, and the second
  // stop restores the default.
  StartWait();
  StopWait();
  EXPECT_EQ(GetScreenCursor(), crHourGlass);
  StopWait();
  EXPECT_EQ(GetScreenCursor(), crDefault);
  try {
    TCursorGuard wait(crSQLWait);
    EXPECT_EQ(Screen().Cursor(), crSQLWait);
    // Leaves the block by an exception, so the restore has to come from the guard's destructor
    // during unwinding.
    throw EDatabaseError(u"x");
  } catch (const EDatabaseError&) {
  }
  EXPECT_EQ(Screen().Cursor(), crDefault);
}

TEST(UiMenus, RadioItemsCaptionsAndOwnership) {
  auto* owner = new TComponent(nullptr);
  auto* menu = new TMainMenu(owner);
  auto* product = new TMenuItem(owner);
  product->SetCaption(u"&KVOR");
  menu->Items().Add(product);
  auto* tools = new TMenuItem(owner);
  tools->SetCaption(u"Database Tools");
  product->Add(tools);
  std::vector<TMenuItem*> radios;
  int clicks = 0;
  for (const char16_t* caption : {u"Quelby Studio Integration", u"No Integration"}) {
    auto* item = new TMenuItem(owner);
    item->SetCaption(caption);
    item->SetRadioItem(true);
    // The item is captured by value for use after the loop. Checking it is enough to clear the
    // other radio item under the same parent.
    item->OnClick = [&, item](TObject*) {
      ++clicks;
      item->SetChecked(true);
    };
    tools->Add(item);
    radios.push_back(item);
  }
  TUiDriver ui;
  ui.ClickMenu(*radios[0]);
  ui.ClickMenu(*radios[1]);
  EXPECT_FALSE(radios[0]->Checked());
  EXPECT_TRUE(radios[1]->Checked());
  EXPECT_EQ(clicks, 2);
  // The search ignores both the hotkey mark and the case. In a caption a doubled ampersand stands
  // for a real one, as the next line shows.
  EXPECT_EQ(menu->Items().Find(u"kvor"), product);
  EXPECT_EQ(StripHotkey(u"&Save && Close"), u"Save & Close");
  // Disabling the parent makes its sub-items unreachable for the driver, although the item itself
  // is still enabled.
  tools->SetEnabled(false);
  EXPECT_THROW(ui.ClickMenu(*radios[0]), EUiScriptError);

  delete radios[0];  // leaves its parent
  EXPECT_EQ(tools->Count(), 1);
  delete tools;  // frees its sub-items, which leave their owner
  EXPECT_EQ(product->Count(), 0);
  // Five components were made with this owner. One radio item was deleted directly, and tools took
  // the other with it, which leaves the menu and the product item.
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete owner;
}

TEST(UiPublished, PropertiesByNameAndTheFlavourChoosesTheStoredName) {
  for (TUiFlavour flavour : {ufVcl, ufFmx}) {
    auto* form = new TForm(nullptr, flavour);
    auto* label = new TLabel(form);
    label->SetParent(form);
    SetStrProp(label, u"Caption", u"Server");
    // Caption and Text are two names for one value. Which of them counts as stored depends on the
    // flavour of the form, as the IsStored checks show.
    EXPECT_EQ(GetStrProp(label, u"Text"), u"Server");
    auto* edit = new TEdit(form);
    edit->SetParent(form);
    SetOrdProp(edit, u"Password", 1);
    EXPECT_EQ(edit->PasswordChar(), u'*');
    auto* box = new TCheckBox(form);
    box->SetParent(form);
    SetOrdProp(box, u"IsChecked", 1);
    EXPECT_TRUE(box->Checked());
    EXPECT_EQ(GetPropInfo(label, u"Caption").IsStored(label), flavour == ufVcl);
    EXPECT_EQ(GetPropInfo(label, u"Text").IsStored(label), flavour == ufFmx);
    // FireMonkey's TComboBox is a fixed list; its TComboEdit is editable.
    auto* combo = new TComboBox(form);
    combo->SetParent(form);
    EXPECT_EQ(combo->Editable(), flavour == ufVcl);
    auto* comboEdit = new TComboEdit(form);
    comboEdit->SetParent(form);
    EXPECT_TRUE(comboEdit->Editable());
    SetEnumProp(form, u"Position", u"poScreenCenter");
    form->SetBounds(0, 0, 291, 262);
    form->Show();
    // The centring is applied when the form shows and uses the width set just before.
    EXPECT_EQ(form->Left(), (TScreen::kWidth - 291) / 2);
    delete form;
  }
}

TEST(UiPublished, ClassGroupsFollowTheNearestGroupedParent) {
  EXPECT_EQ(ClassGroupOf(TButton::StaticClassInfo()), nullptr);
  // A group set on TCustomEdit also covers TEdit, which has no entry of its own. TMemo is
  // registered directly, and its own entry decides.
  GroupDescendentsWith(TCustomEdit::StaticClassInfo(), TControl::StaticClassInfo());
  GroupDescendentsWith(TMemo::StaticClassInfo(), TFmxObject::StaticClassInfo());
  EXPECT_EQ(ClassGroupOf(TEdit::StaticClassInfo()), &TControl::StaticClassInfo());
  EXPECT_EQ(ClassGroupOf(TMemo::StaticClassInfo()), &TFmxObject::StaticClassInfo());
  GroupDescendentsWith(TMemo::StaticClassInfo(), TControl::StaticClassInfo());  // regrouped
  EXPECT_EQ(ClassGroupOf(TMemo::StaticClassInfo()), &TControl::StaticClassInfo());
}

TEST(UiHelpers, AssignStringsAndClassesByName) {
  auto* form = new TForm(nullptr);
  auto* combo = MakeControl<TComboBox>(form, form, u"combo");
  combo->Items().Add(u"old");
  int changes = 0;
  combo->OnChange = [&](TObject*) { ++changes; };
  TStringList servers;
  servers.SetText(u"alpha\nbeta\n");
  // Replaces the items and does not append to them: "old" is gone afterwards.
  AssignStrings(servers, combo->Items());
  EXPECT_EQ(combo->Items().Text(), u"alpha\nbeta\n");
  EXPECT_EQ(changes, 0);  // the items are no text change
  EXPECT_TRUE(GetIsClassByName(combo, u"TComboBox"));
  // The name may be that of an ancestor class and is compared without regard to case. A null
  // object is simply no match.
  EXPECT_TRUE(GetIsClassByName(combo, u"twincontrol"));
  EXPECT_FALSE(GetIsClassByName(combo, u"TEdit"));
  EXPECT_FALSE(GetIsClassByName(nullptr, u"TObject"));
  delete form;
}

TEST(UiPublished, RegisteredClassesAreMadeByName) {
  RegisterUiClasses();
  // Registering a second time must be accepted, since more than one caller may do it.
  RegisterUiClasses();
  auto* form = static_cast<TForm*>(FindClass(u"TForm").CreateComponent(nullptr));
  TComponent* button = FindClass(u"tbutton").CreateComponent(form);
  // Stops the test if the wrong class was created, because the static cast below would then be
  // invalid.
  ASSERT_NE(dynamic_cast<TButton*>(button), nullptr);
  SetOrdProp(button, u"ModalResult", mrOk);
  EXPECT_EQ(static_cast<TButton*>(button)->ModalResult(), mrOk);
  EXPECT_EQ(GetClass(u"TControl"), nullptr);  // abstract: not registered
  delete form;
}

// A login form built the way the connect dialogs build theirs: panels with a
// label and an editor each, a default Connect button and a Cancel button;
// Connect fails until the password is right and gives up after the retries.
class TLoginForm : public TForm {
 public:
  TEdit* edUsername;
  TEdit* edPassword;
  TCustomComboBox* edServer;  // TComboBox on VCL, TComboEdit on FireMonkey
  TButton* btConnect;
  TButton* btCancel;
  int retries = 3;
  int serverSearches = 0;
  String connectedAs;

  TLoginForm(TComponent* owner, TUiFlavour flavour) : TForm(owner, flavour) {
    SetName(u"LoginForm");
    SetCaption(u"Connect");
    SetBorderStyle(bsDialog);
    SetPosition(poScreenCenter);
    auto* panel = Add<TPanel>(this, u"Panel");
    // Both branches store the editor through the common base class, so the rest of the form and
    // the test need not know which one was made.
    if (flavour == ufVcl) edServer = Row<TComboBox>(panel, u"Server", 0);
    else edServer = Row<TComboEdit>(panel, u"Server", 0);
    edUsername = Row<TEdit>(panel, u"Username", 1);
    edPassword = Row<TEdit>(panel, u"Password", 2);
    edPassword->SetPassword(true);
    edServer->SetDropDownCount(10);
    // VCL lists the servers when the box drops down, FireMonkey when it pops up.
    (flavour == ufVcl ? edServer->OnDropDown : edServer->OnPopup) = [this](TObject*) {
      // The counter goes up on repeated calls as well, but the list is filled on the first one
      // only. The test's final count of 1 therefore also shows that the pick did not drop the box
      // a second time.
      if (serverSearches++ > 0) return;  // once per form
      // Restores the cursor when the handler returns, which the test confirms by reading the
      // cursor in a later step.
      TCursorGuard wait(crSQLWait);
      edServer->Items().SetText(u"alpha\nbeta\n");
    };
    btConnect = Add<TButton>(this, u"btConnect");
    btConnect->SetCaption(u"Connect");
    btConnect->SetDefault(true);
    btConnect->OnClick = [this](TObject*) { DoConnect(); };
    btCancel = Add<TButton>(this, u"btCancel");
    btCancel->SetCaption(u"Cancel");
    btCancel->SetCancel(true);
    btCancel->SetModalResult(mrCancel);
    // The form is still hidden, so this is remembered and takes effect when it shows. The edit
    // must already exist at this point.
    SetActiveControl(edUsername);
  }

 private:
  template <class C>
  C* Add(TWinControl* parent, const String& name) {
    return MakeControl<C>(this, parent, name);
  }
  template <class C>
  C* Row(TWinControl* parent, const String& caption, int row) {
    // One panel per row holds a label and an editor, named by prefix and caption. Rows are 34
    // high, so row 2 starts at 68, and the row number is also the tab position.
    auto* p = Add<TPanel>(parent, u"p" + caption);
    p->SetBounds(0, row * 34, 272, 34);
    p->SetTabOrder(row);
    Add<TLabel>(p, u"lb" + caption)->SetCaption(caption);
    return Add<C>(p, u"ed" + caption);
  }
  void DoConnect() {
    if (edPassword->Text() == u"secret") {
      connectedAs = edUsername->Text() + u"@" + edServer->Text();
      SetModalResult(mrOk);
      return;
    }
    // The last failure sets the result and still goes on to raise, so the user sees the error
    // before the form closes.
    if (--retries == 0) SetModalResult(mrCancel);
    // Has to come before the throw. After a click on Connect the focus is on the button, so it
    // moves to the password box; a user still in the name box is left there.
    if (!edUsername->Focused()) edPassword->SetFocus();
    throw EDatabaseError(u"Login failed for user '" + edUsername->Text() + u"'.");
  }
};

class UiLoginForm : public ::testing::TestWithParam<TUiFlavour> {};

TEST_P(UiLoginForm, DrivenThroughShowModalAsTheConnectDialogsAre) {
  TUiDriver ui;
  auto* form = new TLoginForm(nullptr, GetParam());
  EXPECT_TRUE(form->edServer->Editable());
  TCursor seen = crDefault;
  // The first step fills in the form with a wrong password, and its failed login keeps the dialog
  // open. The second step corrects the password and submits with Enter.
  ui.WhenModal({[&](TCustomForm& f) {
                  EXPECT_TRUE(f.Active());
                  EXPECT_TRUE(form->edUsername->Focused());
                  ui.DropDown(*form->edServer);
                  ui.Pick(*form->edServer, u"beta");
                  ui.Type(*form->edUsername, u"sa");
                  ui.Type(*form->edPassword, u"wrong");
                  ui.Click(*form->btConnect);  // fails: the error goes to a message box
                },
                [&](TCustomForm& f) {
                  EXPECT_EQ(f.ActiveControl(), form->edPassword);  // moved by the failure
                  ui.Type(*form->edPassword, u"secret");
                  seen = Screen().Cursor();
                  ui.PressEnter(f);  // the default button
                }},
               u"LoginForm");
  EXPECT_EQ(form->ShowModal(), mrOk);
  EXPECT_EQ(form->connectedAs, u"sa@beta");
  EXPECT_EQ(form->serverSearches, 1);
  EXPECT_EQ(seen, crDefault);
  ASSERT_EQ(ui.Prompts().size(), 1u);
  EXPECT_EQ(ui.Prompts()[0].Text, u"Login failed for user 'sa'.");

  // Retries used up: the third failure closes the form with Cancel, the focus
  // moved to the password box on each failure.
  std::vector<TWinControl*> focusAfterFailure;
  auto fail = [&](TCustomForm&) {
    ui.Type(*form->edPassword, u"bad");
    ui.Click(*form->btConnect);
    // Reached even though the login raised, because the driver's click hands the exception to the
    // application and returns.
    focusAfterFailure.push_back(form->ActiveControl());
  };
  // The failed login in the first run used one of the retries, so the count is put back to get
  // exactly three failures.
  form->retries = 3;
  // The third failure has to end the loop. The fourth step reports a failure of its own if it is
  // ever reached.
  ui.WhenModal({fail, fail, fail, [](TCustomForm&) { ADD_FAILURE() << "the form should have closed"; }});
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_EQ(focusAfterFailure.size(), 3u);
  for (TWinControl* c : focusAfterFailure) EXPECT_EQ(c, form->edPassword);
  // One message from the first run and three from this one.
  EXPECT_EQ(ui.Prompts().size(), 4u);
  delete form;
}

// The function turns the parameter into a readable test name, which must contain letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Flavours, UiLoginForm, ::testing::Values(ufVcl, ufFmx),
                         [](const auto& info) { return info.param == ufVcl ? "Vcl" : "Fmx"; });

}  // namespace
