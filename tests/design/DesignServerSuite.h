// The design-time package loaded into an empty IDE model with a designer and a
// TMSConnection pointed at the test server; a private user registry, no
// database tools. Editor forms are driven through Ui.
#pragma once

#include <gtest/gtest.h>

#include "../sqlserver/MSComponentTestUtil.h"
#include "../tds/TdsTestServer.h"
#include "design/MSDesign.h"
#include "design/MSReg.h"
#include "os/OsShell.h"
#include "ui/UiForms.h"

class TDesignServerSuite : public TServerSuite<TTdsTestServer> {
 protected:
  void SetUp() override {
    TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, tmp_.Path() + u"/user.reg");
    TIDEServices::Instance().Reset();
    TDBTools::Free();
    ASSERT_TRUE(LoadDclKvor());
    designer_ = std::make_unique<TIDEDesigner>(&root_);
    conn_ = static_cast<TMSConnection*>(designer_->CreateComponent(&TMSConnection::StaticClassInfo()));
    PointAtTestServer(*conn_, server_->Port());
  }
  void TearDown() override {
    designer_.reset();
    UnloadDclKvor();
    TIDEServices::Instance().Reset();
    TDBTools::Free();
    TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, String());
  }

  // Runs the component editor's verb Index with Steps on the modal form
  // FormName (of class F).
  template <class F>
  void EditVerb(TComponent* component, int index, const String& verb, const String& formName,
                std::function<void(F&)> steps) {
    ui_.WhenModal({[steps](TCustomForm& f) { steps(dynamic_cast<F&>(f)); }}, formName);
    auto editor = TIDEServices::Instance().CreateComponentEditor(component, designer_.get());
    ASSERT_EQ(editor->GetVerb(index), verb);
    editor->ExecuteVerb(index);
  }

  TPrivateTempDir tmp_;
  TUiDriver ui_;
  TComponent root_;
  std::unique_ptr<TIDEDesigner> designer_;
  TMSConnection* conn_ = nullptr;
};
