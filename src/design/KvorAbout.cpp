/*
 * Fills and drives the about box: product version, IDE name, companion tool versions and three
 * links. The constructor sets only the links; FormShow works out the remaining texts, so it has to
 * run before the form is displayed, and ShowAbout keeps that order. Display itself is left to a
 * replaceable hook, which receives the filled form.
 */
#include "design/KvorAbout.h"

#include "design/MSDesignUtils.h"
#include "ide/YKProductMenu.h"

const String SProductName = u"KVOR - SQL Server Data Access Components";
const String SProductVersion = u"9.3.2";
const String SProductPage = u"https://www.quarrix.com/kvor/";
const String SMakerPage = u"https://www.quarrix.com/";
const String SSupportMail = u"support@quarrix.com";
const String SForumPage = u"https://forums.quarrix.com/kvor/";
const String STracivoDownloadPage = u"https://www.quarrix.com/tracivo/download.html";

std::function<void(TKvorAboutForm&)> ShowAboutHook;

// Rows are picked by position, with kCurrentIDE as the index in FormShow, so inserting or
// reordering a row changes which name is shown. The numbers cannot replace the position: the three
// 10.3 rows differ only in their names.
const TIDEInfo IDEInfos[kIDEInfoCount] = {
    {u"Lazarus", 0, 0, u"", u"", u""},
    {u"Delphi 5", 5, 0, u"50", u"Software\\Borland\\Delphi\\5.0", u""},
    {u"Delphi 6", 6, 0, u"60", u"Software\\Borland\\Delphi\\6.0", u""},
    {u"Delphi 7", 7, 0, u"70", u"Software\\Borland\\Delphi\\7.0", u""},
    {u"Delphi 2005", 9, 3, u"90", u"Software\\Borland\\BDS\\3.0", u""},
    {u"Delphi 2006", 10, 4, u"100", u"Software\\Borland\\BDS\\4.0", u""},
    {u"Delphi 2007", 11, 5, u"105", u"Software\\Borland\\BDS\\5.0", u""},
    {u"RAD Studio 2009", 12, 6, u"120", u"Software\\CodeGear\\BDS\\6.0", u""},
    {u"RAD Studio 2010", 14, 7, u"140", u"Software\\CodeGear\\BDS\\7.0", u""},
    {u"RAD Studio XE", 15, 8, u"150", u"Software\\Embarcadero\\BDS\\8.0", u""},
    {u"RAD Studio XE2", 16, 9, u"160", u"Software\\Embarcadero\\BDS\\9.0", u""},
    {u"RAD Studio XE3", 17, 10, u"170", u"Software\\Embarcadero\\BDS\\10.0", u""},
    {u"RAD Studio XE4", 18, 11, u"180", u"Software\\Embarcadero\\BDS\\11.0", u""},
    {u"RAD Studio XE5", 19, 12, u"190", u"Software\\Embarcadero\\BDS\\12.0", u""},
    {u"RAD Studio XE6", 20, 14, u"200", u"Software\\Embarcadero\\BDS\\14.0", u""},
    {u"RAD Studio XE7", 21, 15, u"210", u"Software\\Embarcadero\\BDS\\15.0", u""},
    {u"RAD Studio XE8", 22, 16, u"220", u"Software\\Embarcadero\\BDS\\16.0", u""},
    {u"RAD Studio 10 Seattle", 23, 17, u"230", u"Software\\Embarcadero\\BDS\\17.0", u""},
    {u"RAD Studio 10.1 Berlin", 24, 18, u"240", u"Software\\Embarcadero\\BDS\\18.0", u""},
    {u"RAD Studio 10.2 Tokyo", 25, 19, u"250", u"Software\\Embarcadero\\BDS\\19.0", u""},
    {u"RAD Studio 10.3 Rio", 26, 20, u"260", u"Software\\Embarcadero\\BDS\\20.0", u""},
    {u"RAD Studio 10.3.1 Rio", 26, 20, u"260", u"Software\\Embarcadero\\BDS\\20.0", u""},
    {u"RAD Studio 10.3.3 Rio", 26, 20, u"260", u"Software\\Embarcadero\\BDS\\20.0", u""},
    {u"RAD Studio 10.4", 27, 21, u"270", u"Software\\Embarcadero\\BDS\\21.0", u"Software\\Quarrix\\Rowkeeper\\BDS\\21.0"},
};

TKvorAboutForm::TKvorAboutForm() {
  lbWeb = {SProductPage, SProductPage};
  lbMail = {SSupportMail, SSupportMail};
  lbForum = {SForumPage, SForumPage};
}

void TKvorAboutForm::FormShow() {
  lbVersion = SProductVersion + u" ";
  lbIDE = String(u" for ") + IDEInfos[kCurrentIDE].Name;
  lblTracivoVer = GetTracivoVersion();
  const TMSDesignUtils& utils = TMSDesignUtils::Instance();
  DeveloperToolsVisible = TMSDesignUtils::GetCurrentIntegrationTool() != sitNone;
  // With no integration tool the two developer tools labels keep their previous contents. The
  // return also keeps sitNone from being used as an index into the tool names below.
  if (!DeveloperToolsVisible) return;
  lblDeveloperTools = sDBToolsNames[TMSDesignUtils::GetCurrentIntegrationTool()];
  int64_t version = utils.GetDBToolsServiceVersion();
  // Version 0 means none was found and is shown as "not available"; other values are formatted as
  // version text.
  lblDeveloperToolsVer = version != 0 ? TDBTools::VersionText(version) : String(u"not available");
}

void TKvorAboutForm::FormMouseMove() { lbWeb.Color = lbMail.Color = lbForum.Color = kLinkColor; }

void TKvorAboutForm::LinkClick(TLinkLabel& label) {
  // The label is recognised by its address, not its text, so callers must pass the form's own
  // lbMail; a copy of it would go to OpenUrl.
  if (&label == &lbMail)
    MailTo(label.Url);
  else
    OpenUrl(label.Url);
  label.Color = kLinkColor;
}

// The form lives on the stack, so a hook must not keep the reference after it returns. With no
// hook set, the form is filled and discarded without being shown.
void ShowAbout() {
  TKvorAboutForm form;
  form.FormShow();
  if (ShowAboutHook) ShowAboutHook(form);
}
