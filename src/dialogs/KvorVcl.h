// The VCL connect dialog of the SQL Server components (package kvorvcl). Loading the
// package makes it the default dialog of every connection, also when the FireMonkey
// dialog was installed before.
#pragma once

#include "dialogs/KvorGui.h"

// The VCL login form (dialogs/MSConnectForm.h).
struct TVclConnectDialogFlavour {
  static const TClassInfo& FormClass();
};

class TMSConnectDialog : public TMSConnectDialogBody<TVclConnectDialogFlavour> {
  RTL_PUBLISHED(TMSConnectDialog)
 public:
  explicit TMSConnectDialog(TComponent* owner = nullptr) : TMSConnectDialogBody(owner) {}
};

namespace KvorVcl {

// The function the module stores into DefConnectDialogClassProc: it answers the maker of
// TMSConnectDialog (made without owner).
TConnectDialogClass GetDefaultConnectDialogClass();
// What loading and unloading the package run (once each; the calls may repeat): the
// initialization installs the hook always, registers the class and groups it with the VCL
// controls; the finalization takes the hook back only while it is still this module's.
void Initialization();
void Finalization();

}  // namespace KvorVcl
