// The confirmation the wizard asks before it saves, closes or rewrites the project, with a
// box that stops further questions of that kind (kept in the registry store).
#pragma once

#include "ui/UiForms.h"

class TSaveWarnForm : public TForm {
 public:
  explicit TSaveWarnForm(TComponent* owner);

  TImage* imgQuestion;
  TLabel *lblWarn, *lblNoteTitle, *lblNote;
  TCheckBox* chkDontAsk;
  TButton *btYes, *btNo;
};

// Asks, unless the flag of this kind ("ReplaceProjWarn", "RestoreProjWarn",
// "ReplaceDirWarn", "RestoreDirWarn") under "Software\Quarrix\<product>", section Caption,
// reads false. Yes stores the flag as the opposite of the don't-ask box and answers true;
// No answers false and stores nothing.
bool ConfirmSave(const String& caption, bool project, const String& productName, bool restore);
