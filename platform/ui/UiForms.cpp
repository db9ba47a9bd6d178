/*
 * Hands the class info of the toolkit's concrete classes to RegisterClass, one after another.
 */
#include "ui/UiForms.h"

void RegisterUiClasses() {
  // The list is kept by hand, so a new concrete class needs its own entry here. TCustomEdit,
  // TCustomComboBox and TMenu are left out: they are defined with a null factory and cannot be
  // made by name.
  for (const TClassInfo* c : {
           &TForm::StaticClassInfo(), &TLabel::StaticClassInfo(), &TEdit::StaticClassInfo(),
           &TMemo::StaticClassInfo(), &TComboBox::StaticClassInfo(), &TComboEdit::StaticClassInfo(),
           &TButton::StaticClassInfo(), &TCheckBox::StaticClassInfo(), &TRadioButton::StaticClassInfo(),
           &TListBox::StaticClassInfo(), &TCheckListBox::StaticClassInfo(), &TPanel::StaticClassInfo(),
           &TGroupBox::StaticClassInfo(), &TScrollBox::StaticClassInfo(), &TFrame::StaticClassInfo(),
           &TImage::StaticClassInfo(), &TPageControl::StaticClassInfo(), &TTabSheet::StaticClassInfo(),
           &TAction::StaticClassInfo(), &TActionList::StaticClassInfo(), &TMenuItem::StaticClassInfo(),
           &TMainMenu::StaticClassInfo(), &TPopupMenu::StaticClassInfo(), &TOpenDialog::StaticClassInfo(),
           &TSaveDialog::StaticClassInfo(),
       })
    RegisterClass(*c);
}
