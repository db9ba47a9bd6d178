// The VCL login form of TMSConnectDialog.
#pragma once

#include "dialogs/MSConnectFormGui.h"

struct TVclConnectFormLayout {
  static constexpr TUiFlavour kFlavour = ufVcl;
  static constexpr int kClientWidth = 291, kClientHeight = 262;
  static constexpr int kPanelWidth = 276, kOptionWidth = 272, kButtonsTop = 223;
  static constexpr int kConnectLeft = 46, kCancelLeft = 142;
  // The first option's panel sits 2 below the top and the panel ends 2 below the last.
  static constexpr int kFirstTopExtra = 2, kPanelHeightExtra = 2, kBottomExtra = 2;
  static constexpr const char16_t* kUserNameText = u"Username";
  static constexpr const char16_t* kAssertUnit = u"SqlServer/Source/MSConnectForm";
  using TCombo = TComboBox;
};

class TMSConnectForm : public TMSConnectFormBody<TVclConnectFormLayout> {
  RTL_PUBLISHED(TMSConnectForm)
 public:
  explicit TMSConnectForm(TComponent* owner = nullptr) : TMSConnectFormBody(owner) {}
};
