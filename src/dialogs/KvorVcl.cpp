/*
 * Defines the dialog's class info and lets one static object's lifetime install and remove the
 * dialog as default.
 */
#include "dialogs/KvorVcl.h"

#include "ui/UiControls.h"

RTL_DEFINE_CLASS(
    TMSConnectDialog, TCustomConnectDialog, [](TComponent* owner) { return new TMSConnectDialog(owner); },
    KVOR_CONNECT_DIALOG_PROPS)

namespace KvorVcl {

TConnectDialogClass GetDefaultConnectDialogClass() { return MakeConnectDialog<TMSConnectDialog>; }

void Initialization() {
  InstallConnectDialog(GetDefaultConnectDialogClass, true, TMSConnectDialog::StaticClassInfo(),
                       TControl::StaticClassInfo());
}

// Must pass the same function Initialization installed: the hook is compared by address, and
// another would leave the default set.
void Finalization() { UninstallConnectDialog(GetDefaultConnectDialogClass, TMSConnectDialog::StaticClassInfo()); }

namespace {
const TDialogPackageModule module(Initialization, Finalization);
}  // namespace

}  // namespace KvorVcl
