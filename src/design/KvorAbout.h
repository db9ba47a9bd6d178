// The product's about box: its texts (version, IDE, monitor and integration-tool
// versions), its link labels and the table of the IDE versions the product
// family knows. The box is shown through the form toolkit when one is
// installed (ShowAboutHook); the texts are the same either way.
#pragma once

#include <functional>

#include "rtl/RtlString.h"

struct TIDEInfo {
  const char16_t* Name;
  int Version;
  int BdsVersion;
  const char16_t* PackageSuffix;
  const char16_t* RegistryKey;
  const char16_t* DSManRegistryKey;
};
inline constexpr int kIDEInfoCount = 24;
extern const TIDEInfo IDEInfos[kIDEInfoCount];
// The row of the IDE this package is built for.
inline constexpr int kCurrentIDE = 23;

inline constexpr int kLinkColor = 0xFF0000;     // blue, as the host writes colours (BGR)
inline constexpr int kLinkHotColor = 4227327;   // under the mouse

struct TLinkLabel {
  String Caption, Url;
  int Color = kLinkColor;
  bool Underlined = true;
};

class TKvorAboutForm {
 public:
  TKvorAboutForm();
  // Fills the labels from the current state.
  void FormShow();
  // A link under the mouse takes the hot colour; the form under it turns all blue again.
  void LinkMouseMove(TLinkLabel& label) { label.Color = kLinkHotColor; }
  void FormMouseMove();
  // Opens the link's page (the mail label a new mail) and colours it blue.
  void LinkClick(TLinkLabel& label);

  String Caption = u"About KVOR";
  int ClientWidth = 420, ClientHeight = 280;
  String lbVersion, lbIDE, lblTracivoVer, lblDeveloperTools, lblDeveloperToolsVer;
  bool DeveloperToolsVisible = true;
  TLinkLabel lbWeb, lbMail, lbForum;
};

// Shows the about box modally (through ShowAboutHook when set).
void ShowAbout();
extern std::function<void(TKvorAboutForm&)> ShowAboutHook;

extern const String SProductName;
extern const String SProductVersion;   // "9.3.2"
extern const String SProductPage;
extern const String SMakerPage;
extern const String SSupportMail;
extern const String SForumPage;
extern const String STracivoDownloadPage;
