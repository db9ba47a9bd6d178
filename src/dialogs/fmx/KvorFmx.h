// The FireMonkey connect dialog of the SQL Server components (package kvorfmx), the same
// class body as the VCL one with the FireMonkey form. Loading the package makes it the
// default dialog of every connection only while no dialog package installed one.
#pragma once

#include "dialogs/KvorGui.h"

// The FireMonkey login form (dialogs/fmx/MSConnectFormFmx.h).
struct TFmxConnectDialogFlavour {
  static const TClassInfo& FormClass();
};

class TMSConnectDialogFmx : public TMSConnectDialogBody<TFmxConnectDialogFlavour> {
  RTL_PUBLISHED(TMSConnectDialogFmx)
 public:
  explicit TMSConnectDialogFmx(TComponent* owner = nullptr) : TMSConnectDialogBody(owner) {}
};

namespace KvorFmx {

// The function the module stores into DefConnectDialogClassProc: it answers the maker of
// TMSConnectDialogFmx (made without owner).
TConnectDialogClass GetDefaultConnectDialogClass();
// Initialization installs the hook while it is unset, registers the class and groups it
// with the FireMonkey objects; Finalization takes the hook back only while it is still
// this module's.
void Initialization();
void Finalization();

}  // namespace KvorFmx
