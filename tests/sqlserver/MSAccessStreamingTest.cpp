// The connection component and the loader read from form files as an
// application's form holds them: published properties, the legacy properties
// of old files, Connected applied only once every property is read.
#include <gtest/gtest.h>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "Tds7ServerSuite.h"
#include "rtl/RtlFiler.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSTables.h"

namespace {

// Registers the six component classes that the form texts name, so each test builds one before it
// reads any text. Nothing is unregistered at the end of a test, so a later test in the same
// process registers the same classes again.
struct TRegistered {
  TRegistered() {
    for (const TClassInfo* c : {&TMSConnection::StaticClassInfo(), &TMSLoader::StaticClassInfo(),
                                &TMSQuery::StaticClassInfo(), &TMSTable::StaticClassInfo(),
                                &TMSStoredProc::StaticClassInfo(), &TMSUpdateSQL::StaticClassInfo()})
      RegisterClass(*c);
  }
};

// Builds a form with CRLF line ends. The connected argument goes in unquoted, so it has to be an
// identifier such as True, not a string. Two kinds of old property are included: the misspelled
// Options.NativeClientVerison, and KeepIdentity and KeepNulls placed directly on the loader
// instead of under its options.
std::string ConnectionForm(int port, const char* connected) {
  // Connected comes first, as a hand-edited file may have it: the login must
  // still use the server and port read after it.
  return std::string("object Form1: TForm1\r\n  object MSConnection1: TMSConnection\r\n    Connected = ") + connected +
         "\r\n    Server = '127.0.0.1'\r\n    Port = " + std::to_string(port) +
         "\r\n    Username = 'test'\r\n    Password = 'Test-Passw0rd'\r\n    LoginPrompt = False\r\n"
         "    Authentication = auServer\r\n    Options.ApplicationName = 'forms'\r\n"
         "    Options.NativeClientVerison = nc2008\r\n  end\r\n"
         "  object MSLoader1: TMSLoader\r\n    Connection = MSConnection1\r\n    TableName = 'dbo.t'\r\n"
         "    KeepIdentity = True\r\n    KeepNulls = True\r\n  end\r\nend\r\n";
}

class TMSAccessStreaming : public TServerSuite<TMSTestServer> {};

TEST_F(TMSAccessStreaming, FormWithConnectionConnectsAfterItsProperties) {
  TRegistered registered;
  TComponent form;
  ReadComponentFromForm(ConnectionForm(server_->Port(), "True"), &form);
  // The cast gives null both when no component has that name and when it has another class, so the
  // one assertion below covers both before c is used.
  auto* c = dynamic_cast<TMSConnection*>(form.FindComponent(u"MSConnection1"));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->Port(), server_->Port());
  EXPECT_EQ(c->Options().ApplicationName(), u"forms");
  // The value arrived under the misspelled name and must come out through the current option.
  EXPECT_EQ(c->Options().NativeClientVersion(), nc2008);
  auto* loader = dynamic_cast<TMSLoader*>(form.FindComponent(u"MSLoader1"));
  ASSERT_NE(loader, nullptr);
  // In the text the link is only the name MSConnection1; after loading it must be a pointer to
  // that same component.
  EXPECT_EQ(loader->Connection(), c);
  EXPECT_TRUE(loader->Options().KeepIdentity());
  EXPECT_TRUE(loader->Options().KeepNulls());
  c->Disconnect();
  // Saved again: the legacy properties are gone, the published ones stay.
  std::string text = WriteComponentToText(&form);
  // The fragment Verison does not occur in the correct spelling, so this search cannot be confused
  // by the NativeClientVersion line expected below.
  EXPECT_EQ(text.find("Verison"), std::string::npos);
  // The loader's option is still True here, yet the name must not appear in the text in any form,
  // with or without an Options prefix.
  EXPECT_EQ(text.find("KeepIdentity"), std::string::npos);
  EXPECT_EQ(text.find("CompactVersion"), std::string::npos);  // written under prCompact only
  EXPECT_NE(text.find("Options.ApplicationName = 'forms'"), std::string::npos);
  EXPECT_NE(text.find("Options.NativeClientVersion = nc2008"), std::string::npos);
  EXPECT_NE(text.find("Connection = MSConnection1"), std::string::npos);
}

TEST_F(TMSAccessStreaming, DatasetsFromAFormOpenAfterLoading) {
  TRegistered registered;
  TComponent form;
  // Lines end in a bare LF here, unlike the CRLF of ConnectionForm, so both endings get read. Q
  // names C before C exists and asks to be active at once, which works only if the link and the
  // opening wait until the whole form is read.
  const std::string text =
      "object Form1: TForm1\n"
      "  object Q: TMSQuery\n    Active = True\n    Connection = C\n    SQL.Strings = (\n"
      "      'SELECT 1 AS a'\n      'UNION ALL SELECT 2')\n  end\n"
      "  object T: TMSTable\n    TableName = ' dbo.orders '\n    OrderFields = 'id'\n  end\n"
      "  object P: TMSStoredProc\n    StoredProcName = 'sp_who'\n  end\n"
      "  object U: TMSUpdateSQL\n    InsertSQL.Strings = (\n      'INSERT INTO t VALUES (:a)')\n  end\n"
      "  object C: TMSConnection\n    Server = '127.0.0.1'\n    Port = " + std::to_string(server_->Port()) +
      "\n    Username = 'test'\n    Password = 'Test-Passw0rd'\n    LoginPrompt = False\n  end\n"
      "end\n";
  ReadComponentFromForm(text, &form);
  auto* q = dynamic_cast<TMSQuery*>(form.FindComponent(u"Q"));
  ASSERT_NE(q, nullptr);
  // The query named a connection read after it, and opened only once it was there.
  EXPECT_TRUE(q->Active());
  // UNION ALL keeps both one-row selects, giving the rows 1 and 2. The count also shows that the
  // two SQL lines were sent as one statement.
  EXPECT_EQ(q->RecordCount(), 2);
  EXPECT_EQ(q->SQL().Count(), 2);
  // The text holds ' dbo.orders ' with a space at each end; the table name comes back trimmed.
  EXPECT_EQ(static_cast<TMSTable*>(form.FindComponent(u"T"))->TableName(), u"dbo.orders");
  EXPECT_EQ(static_cast<TMSStoredProc*>(form.FindComponent(u"P"))->StoredProcName(), u"sp_who");
  // Text ends each item of the list with a line feed, so even a single line gets one at its end.
  EXPECT_EQ(static_cast<TMSUpdateSQL*>(form.FindComponent(u"U"))->InsertSQL().Text(), u"INSERT INTO t VALUES (:a)\n");
  q->Close();
  std::string saved = WriteComponentToText(&form);
  // Compares the exact layout: the indentation, one quoted string per item, and the closing
  // bracket on the last item's own line.
  EXPECT_NE(saved.find("    SQL.Strings = (\n      'SELECT 1 AS a'\n      'UNION ALL SELECT 2')\n"), std::string::npos)
      << saved;
  // The wizard's look-up: published property names by class name.
  EXPECT_NE(FindClass(u"TMSQuery").FindProperty(u"SQL"), nullptr);
  EXPECT_NE(FindClass(u"TMSTable").FindProperty(u"Active"), nullptr);
  // A name that is not published gives null instead of an exception, so callers can probe for a
  // property.
  EXPECT_EQ(FindClass(u"TMSTable").FindProperty(u"DatabaseName"), nullptr);
}

// Needs no server: neither text sets Connected, so the properties are read and nothing is opened.
TEST(TMSAccessStreamingForms, OptionsAndFieldsByName) {
  TRegistered registered;
  TComponent form;
  ReadComponentFromForm(
      "object F: TForm\n  object C: TMSConnection\n    Options.CompactVersion = cv35\n"
      "    Options.Provider = prDirect\n    Options.PacketSize = 8192\n  end\nend\n",
      &form);
  auto* c = dynamic_cast<TMSConnection*>(form.FindComponent(u"C"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Options().CompactVersion(), cv35);
  EXPECT_EQ(c->Options().Provider(), prDirect);
  // The options object carries its own published properties, so it can be looked up by name
  // directly, without the Options prefix that the form text uses.
  EXPECT_EQ(GetOrdProp(&c->Options(), u"PacketSize"), 8192);
  // Authentication is absent from the text, so this is the default, returned as its enumeration
  // name.
  EXPECT_EQ(GetEnumProp(c, u"Authentication"), u"auServer");
  // An enumeration name that does not exist must stop the reading with an error instead of leaving
  // a default behind.
  EXPECT_THROW(ReadComponentFromForm("object F: TForm\n  object C: TMSConnection\n    Options.CompactVersion = cv99\n"
                                     "  end\nend\n",
                                     &form),
               EReadError);
  // The XML field class is registered by the module's start-up.
  const TClassInfo* xml = GetClass(u"TMSXMLField");
  ASSERT_NE(xml, nullptr);
  // Created without an owner, so the unique_ptr is the one that frees it.
  std::unique_ptr<TComponent> field(xml->CreateComponent(nullptr));
  EXPECT_NE(dynamic_cast<TMSXMLField*>(field.get()), nullptr);
  EXPECT_EQ(GetEnumProp(field.get(), u"BlobType"), u"ftBlob");
  TMSDataSource source(&form);
  EXPECT_TRUE(source.ClassInfo()->InheritsFrom(&TDataSource::StaticClassInfo()));
  EXPECT_EQ(source.ClassInfo()->ClassName(), u"TMSDataSource");
}

}  // namespace
