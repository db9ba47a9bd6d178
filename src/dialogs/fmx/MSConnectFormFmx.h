// The FireMonkey login form of TMSConnectDialogFmx: the VCL form's controls and logic on a
// FireMonkey form. Its class is named TMSConnectForm as the VCL one is; it lives in the
// namespace of its unit.
#pragma once

#include "dialogs/MSConnectFormGui.h"

namespace MSConnectFormFmx {

struct TFmxConnectFormLayout {
  static constexpr TUiFlavour kFlavour = ufFmx;
  static constexpr int kClientWidth = 300, kClientHeight = 262;
  static constexpr int kPanelWidth = 285, kOptionWidth = 281, kButtonsTop = 223;
  static constexpr int kConnectLeft = 50, kCancelLeft = 146;
  static constexpr int kFirstTopExtra = 0, kPanelHeightExtra = 0, kBottomExtra = 2;
  static constexpr const char16_t* kUserNameText = u"User Name";
  static constexpr const char16_t* kAssertUnit = u"SqlServer/Source/MSConnectFormFmx";
  using TCombo = TComboEdit;
};

class TMSConnectForm : public TMSConnectFormBody<TFmxConnectFormLayout> {
  RTL_PUBLISHED(TMSConnectForm)
 public:
  explicit TMSConnectForm(TComponent* owner = nullptr) : TMSConnectFormBody(owner) {}
};

}  // namespace MSConnectFormFmx
