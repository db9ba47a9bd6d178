// The product menu "&KVOR" of the IDE's main menu: database-tools integration
// choice, SQL Server's client tools and the Tracivo monitor when installed, the
// wizards, help, FAQ, web pages and the about box.
#pragma once

#include "ide/YKProductMenu.h"

class TMSMenu : public TYKProductMenu {
 public:
  TMSMenu();
  bool AddItems(uintptr_t moduleInstance) override;

  const String& EmFile() const { return FEmFile; }
  const String& QaFile() const { return FQaFile; }
  const String& MsFile() const { return FMsFile; }

 private:
  String FEmFile, FQaFile, FMsFile;
  TYKMenuItem mnQuelbyStudioIntegration, mnNoIntegration;
};

// The one menu object while the package is loaded (nil otherwise).
TMSMenu* Menu();
void MSMenuInitialization();
void MSMenuFinalization();
