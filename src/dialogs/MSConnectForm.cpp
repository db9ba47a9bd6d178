/*
 * Defines the login form's class info, which the dialog's flavour returns; setting ConnectDialog
 * lays the form out.
 */
#include "dialogs/MSConnectForm.h"

#include "dialogs/KvorVcl.h"

RTL_DEFINE_CLASS(
    TMSConnectForm, TForm, [](TComponent* owner) { return new TMSConnectForm(owner); },
    ComponentProp(u"ConnectDialog", &Self::ConnectDialog, &Self::SetConnectDialog))

const TClassInfo& TVclConnectDialogFlavour::FormClass() { return TMSConnectForm::StaticClassInfo(); }
