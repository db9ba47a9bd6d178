// Headless form toolkit (package pavui): everything a form needs, in one
// include. Stands in for VCL and FireMonkey; see UiControls.h for the rules.
//
// Driving a modal form from a test:
//
//   TUiDriver ui;                        // a clean script
//   auto* form = new TLoginForm(nullptr);  // controls made with owner and parent
//   ui.WhenModal({
//       [&](TCustomForm&) { ui.Type(*form->edUser, u"sa"); ui.Leave(*form->edUser); },
//       [&](TCustomForm&) { ui.Click(*form->btOk); },  // a handler may raise: it
//   });                                                // goes to Application's handler
//   ui.Answer(mrYes);                    // a question (MessageDlg with Yes/No) the click asks;
//                                        // one-button boxes and errors answer themselves
//   EXPECT_EQ(form->ShowModal(), mrOk);  // runs the steps until ModalResult closes it
//   EXPECT_EQ(ui.Prompts().size(), 1u);  // what was asked, with its answers
//   delete form;
//
// Input through the driver needs the form shown (ShowModal, or Show for a
// form that is not modal); EUiScriptError marks a script that does not fit
// the form and always leaves ShowModal.
// ShowModal fires OnShow and OnActivate, focuses the active control (or the
// first one in tab order), then loops: posted messages, action updates, the
// ModalResult check (OnCloseQuery, OnClose), the next scripted step. Steps a
// form did not use before it closed are dropped with its script; a nested
// ShowModal inside a step takes the next script.
#pragma once

#include "ui/UiControls.h"
#include "ui/UiDialogs.h"
#include "ui/UiDriver.h"
#include "ui/UiMenus.h"
#include "ui/UiStdCtrls.h"

// Puts the toolkit's concrete classes (forms, controls, menus, actions,
// dialogs) into the class registry, so that they can be found and made by
// name (GetClass, FindClass). Calling it again changes nothing.
void RegisterUiClasses();
