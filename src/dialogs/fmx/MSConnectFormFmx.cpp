/*
 * Registers the login form class with its ConnectDialog property and hands its class info to the
 * dialog body, which knows the form only through the flavour struct.
 */
#include "dialogs/fmx/MSConnectFormFmx.h"

#include "dialogs/fmx/KvorFmx.h"

namespace MSConnectFormFmx {

RTL_DEFINE_CLASS(
    TMSConnectForm, TForm, [](TComponent* owner) { return new TMSConnectForm(owner); },
    ComponentProp(u"ConnectDialog", &Self::ConnectDialog, &Self::SetConnectDialog))

}  // namespace MSConnectFormFmx

const TClassInfo& TFmxConnectDialogFlavour::FormClass() { return MSConnectFormFmx::TMSConnectForm::StaticClassInfo(); }
