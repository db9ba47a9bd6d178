/*
 * Brings the design-time packages up in the IDE and takes them down again. LoadDclKvor reads the
 * integration choice first, then creates the menu and design modules, and then makes the
 * registrations; its result is that of RegisterMSDesign. UnloadDclKvor undoes the modules in the
 * opposite order and drops the package's registrations last. The FireMonkey pair has no module
 * state and handles only the connect dialog.
 */
#include "design/MSReg.h"

#include "design/KvorAbout.h"
#include "design/MSDesign.h"
#include "design/MSDesignUtils.h"
#include "design/MSMenu.h"
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/MSCompactConnection.h"
#include "sqlserver/MSDump.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSMetadata.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/MSScript.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/MSTableData.h"
#include "sqlserver/MSTransaction.h"

const String SDclKvorPackage = u"dclkvor270";
const String SDclKvorFmxPackage = u"dclkvorfmx270";

namespace {

const String kAboutDescription = SProductName + u"\n" + SProductPage + u"\n" + SSupportMail;

// A dialog class from the dialog packages, known to the class registry once they are loaded.
TComponentClass DialogClass(const char16_t* name) { return GetClass(name); }

}  // namespace

void RegisterMSReg() {
  RegisterSplashScreen(SProductName, SProductVersion, u"SPLASHBL");
  RegisterAboutBox(SProductName, SProductVersion, SProductPage, u"ABOUT", kAboutDescription);
  RegisterKXBatchMove();
  TIDEServices& ide = TIDEServices::Instance();
  const TComponentClass classes[] = {
      &TMSConnection::StaticClassInfo(),     &TMSQuery::StaticClassInfo(),
      &TMSTable::StaticClassInfo(),          &TMSStoredProc::StaticClassInfo(),
      &TMSSQL::StaticClassInfo(),            &TMSScript::StaticClassInfo(),
      &TMSUpdateSQL::StaticClassInfo(),      &TMSDataSource::StaticClassInfo(),
      &TMSLoader::StaticClassInfo(),         &TMSDump::StaticClassInfo(),
      &TMSServiceBroker::StaticClassInfo(),  &TMSMetadata::StaticClassInfo(),
      &TMSSQLMonitor::StaticClassInfo(),     DialogClass(u"TMSConnectDialog"),
      &TMSCompactConnection::StaticClassInfo(), &TMSChangeNotification::StaticClassInfo(),
      &TMSTransaction::StaticClassInfo(),    &TMSTableData::StaticClassInfo(),
      &TMSEncryptor::StaticClassInfo(),
  };
  // Classes are registered one by one in array order. The TMSConnectDialog entry is looked up by
  // name and is null when its class is not registered; it is then skipped and the rest still reach
  // the palette.
  for (TComponentClass c : classes)
    if (c) ide.RegisterComponents(SPalettePage, {c});
}

void RegisterMSFmxReg() {
  if (TComponentClass c = DialogClass(u"TMSConnectDialogFmx")) TIDEServices::Instance().RegisterComponents(SPalettePage, {c});
}

bool LoadDclKvor(uintptr_t moduleInstance) {
  TIDEServices& ide = TIDEServices::Instance();
  ide.BeginPackage(SDclKvorPackage);
  bool result = false;
  try {
    // Has to come before the menu is filled, because TMSMenu::AddItems marks the current
    // integration tool.
    TMSDesignUtils::LoadIntegrationTool();
    TMSDesignUtils::UpdateIntegrationTool();
    MSMenuInitialization();
    MSDesignInitialization();
    RegisterMSReg();
    result = RegisterMSDesign(moduleInstance);
  } catch (...) {
    // The package record is closed on the error path too, so later registrations do not end up
    // under this package's name.
    ide.EndPackage();
    throw;
  }
  ide.EndPackage();
  return result;
}

void UnloadDclKvor() {
  MSDesignFinalization();
  MSMenuFinalization();
  // Follows the end of the menu, whose handlers call TMSDesignUtils.
  TMSDesignUtils::Finalize();
  TIDEServices::Instance().RemovePackage(SDclKvorPackage);
}

void LoadDclKvorFmx() {
  TIDEServices& ide = TIDEServices::Instance();
  ide.BeginPackage(SDclKvorFmxPackage);
  RegisterMSFmxReg();
  ide.EndPackage();
}

void UnloadDclKvorFmx() { TIDEServices::Instance().RemovePackage(SDclKvorFmxPackage); }
