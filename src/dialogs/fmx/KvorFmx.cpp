#include "dialogs/fmx/KvorFmx.h"

#include "ui/UiControls.h"

RTL_DEFINE_CLASS(
    TMSConnectDialogFmx, TCustomConnectDialog, [](TComponent* owner) { return new TMSConnectDialogFmx(owner); },
    KVOR_CONNECT_DIALOG_PROPS)

namespace KvorFmx {

TConnectDialogClass GetDefaultConnectDialogClass() { return MakeConnectDialog<TMSConnectDialogFmx>; }

void Initialization() {
  // The toolkit has one control tree for both frameworks: its control root stands for TFmxObject.
  InstallConnectDialog(GetDefaultConnectDialogClass, false, TMSConnectDialogFmx::StaticClassInfo(),
                       TControl::StaticClassInfo());
}

void Finalization() { UninstallConnectDialog(GetDefaultConnectDialogClass, TMSConnectDialogFmx::StaticClassInfo()); }

namespace {
const TDialogPackageModule module(Initialization, Finalization);
}  // namespace

}  // namespace KvorFmx
