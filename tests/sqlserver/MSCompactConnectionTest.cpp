// The Windows-only stand-ins: present for the editors that name them, inert here.
#include "sqlserver/MSCompactConnection.h"

#include <gtest/gtest.h>

#include "rtl/RtlFiler.h"

namespace {

TEST(TMSCompactConnection, StandInsDoNothingOnLinux) {
  TMSCompactConnection c;
  c.SetDatabase(u"orders.sdf");
  c.SetLoginPrompt(false);
  EXPECT_THROW(c.Connect(), EDatabaseError);
  EXPECT_FALSE(c.Connected());
  c.Options().SetLocaleIdentifier(u"1033");
  EXPECT_EQ(GetStrProp(&c.Options(), u"LocaleIdentifier"), u"1033");
  EXPECT_NE(WriteComponentToText(&c).find("Options.LocaleIdentifier = '1033'"), std::string::npos);

  TStringList locales;
  locales.Add(u"kept");
  GetLocaleIdentifierList(locales);
  EXPECT_EQ(locales.Count(), 1);

  auto builder = TOLEDBConnectionStringBuilder::GetInstance(nullptr);
  builder->SetConnectionString(u"Data Source=srv;Initial Catalog=db");
  EXPECT_EQ(builder->Convert(), u"Data Source=srv;Initial Catalog=db");
  builder->SetIgnoreUnknownParams(true);
  EXPECT_EQ(builder->Revert(), u"Data Source=srv;Initial Catalog=db");

  EXPECT_EQ(GUIDToString(CLSID_DATALINKS), u"{2206CDB2-19C1-11D1-89E0-00C04FD7A829}");
  EXPECT_EQ(CreateDataLinks(), nullptr);
  struct TFake : TDataLinks {
    std::optional<String> PromptDataSource(const String& s) override { return s + u";Edited=1"; }
  };
  SetDataLinksFactory([] { return std::make_unique<TFake>(); });
  auto links = CreateDataLinks();
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(links->PromptDataSource(u"Provider=SQLOLEDB.1"), u"Provider=SQLOLEDB.1;Edited=1");
  // The factory is shared state that outlives this test. Left in place, it would make later
  // CreateDataLinks calls build TFake, a type local to this body.
  SetDataLinksFactory(nullptr);
}

}  // namespace
