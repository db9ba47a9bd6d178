/*
 * Registers the connect dialog class with the runtime and hooks it in as the default dialog
 * through a namespace-scope module object, which carries the install and uninstall steps for the
 * life of the package.
 */
#include "dialogs/fmx/KvorFmx.h"

#include "ui/UiControls.h"

RTL_DEFINE_CLASS(
    TMSConnectDialogFmx, TCustomConnectDialog, [](TComponent* owner) { return new TMSConnectDialogFmx(owner); },
    KVOR_CONNECT_DIALOG_PROPS)

namespace KvorFmx {

TConnectDialogClass GetDefaultConnectDialogClass() { return MakeConnectDialog<TMSConnectDialogFmx>; }

void Initialization() {
  InstallConnectDialog(GetDefaultConnectDialogClass, false, TMSConnectDialogFmx::StaticClassInfo(),
                       TFmxObject::StaticClassInfo());
}

void Finalization() { UninstallConnectDialog(GetDefaultConnectDialogClass, TMSConnectDialogFmx::StaticClassInfo()); }

namespace {
const TDialogPackageModule module(Initialization, Finalization);
}  // namespace

}  // namespace KvorFmx
