/*
 * Connects the SQL Server components to the designer: property editors, component editor verbs, a
 * design notification and the launching of the external server tools. MSDesignInitialization
 * supplies the form factories and the notification, RegisterMSDesign registers the editors and
 * adds the menu items, and MSDesignFinalization undoes the shared state. Verbs that start a tool
 * end in RunServerTool, which turns a connection into command line arguments and passes SQL in a
 * temporary file. Temporary file names, cached server names and the notification live in one state
 * object for the life of the package.
 */
#include "design/MSDesign.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "design/MSConnectionEditor.h"
#include "design/MSDumpEditor.h"
#include "design/MSSQLEditor.h"
#include "design/MSMenu.h"
#include "os/OsShell.h"
#include "ui/UiDialogs.h"
#include "rtl/RtlDB.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/MSCompactConnection.h"
#include "sqlserver/MSDump.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSMetadata.h"
#include "sqlserver/MSScript.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/MSTableData.h"
#include "sqlserver/MSTransaction.h"

namespace {

const char16_t* const kUnit = u"MSDesign";
const String kSdfFilter = u"SQL Server Database Files (*.sdf)|*.sdf|All Files (*.*)|*.*";
// ShellExecute's codes that the error message reports.
constexpr int kShellFileNotFound = 2;
// Stands for any launch failure where the program file itself was found.
constexpr int kShellOutOfResources = 0;
const String kPasswordMask = u"****";

// Everything the package must release at the end. The lists are made on first use, and
// MSDesignFinalization deletes the named temporary files before it drops their list.
struct TDesignState {
  std::unique_ptr<TStringList> TempFiles;
  std::unique_ptr<TStringList> ServerNames;
  std::shared_ptr<TMSDesignNotification> Notification;
};

// A local static is built at the first call, so other static objects may use it regardless of
// initialisation order.
TDesignState& State() {
  static TDesignState state;
  return state;
}

// Tool paths are passed around without their extension, and callers append ".exe" again; this
// brings a found file into that form.
String StripExe(const String& path) { return EndsText(u".exe", path) ? path.substr(0, path.size() - 4) : path; }

String TempFolder() {
  // An unset and an empty TMPDIR both lead to /tmp.
  const char* dir = std::getenv("TMPDIR");
  return Utf8ToString(dir && *dir ? dir : "/tmp");
}

// Takes over the descriptor: it is closed here whether the write succeeds or fails, so callers
// must not use or close it afterwards.
void SaveLines(const TStrings& lines, int fd, const String& path) {
  std::string bytes = StringToUtf8(lines.Text());
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from what was written. With
    // 10000 bytes and a first write of 4096, the next call offers the remaining 5904.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw EAssertionFailed(u"Error writing " + path, kUnit, __LINE__);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Returns the path and hands the open descriptor to the caller, who must close it or give it to
// SaveLines.
String NewTempFile(int& fd) {
  String path;
  try {
    fd = CreatePrivateTempFile(TempFolder(), u"sql", path);
  } catch (const EOSError&) {
    throw EAssertionFailed(u"Error in call GetTempFileName", kUnit, __LINE__);
  }
  return path;
}

// The connection an editor's component works with: itself or its dataset's.
TCustomMSConnection* ComponentConnection(TComponent* component) {
  // Any other component gives null, which callers have to test for.
  if (auto* c = dynamic_cast<TCustomMSConnection*>(component)) return c;
  if (auto* d = dynamic_cast<TCustomMSDataSet*>(component)) return d->Connection();
  return nullptr;
}

void PassAll(const TStrings& list, const TGetStrProc& proc) {
  for (int i = 0; i < list.Count(); ++i) proc(list[i]);
}

// Runs Fill; tells the designer when the call connected the connection (also when it raised).
template <class Fill>
void FillNoting(TCustomMSConnection* connection, TIDEDesigner* designer, Fill fill) {
  // The state is compared before and after, so a connection that was already open does not mark
  // the form as modified.
  bool before = connection->Connected();
  try {
    fill();
  } catch (...) {
    if (designer && connection->Connected() != before) designer->Modified();
    throw;
  }
  if (designer && connection->Connected() != before) designer->Modified();
}

}  // namespace

// ---------------------------------------------------------------- server tools

bool IsCompactConnection(const TCustomMSConnection* c) {
  return c && c->IsCompact();
}

// Works on its own copy of the path; registry values come with backslashes, which are no
// separators on this system.
String LocalPath(String path) {
  for (char16_t& c : path)
    if (c == u'\\') c = u'/';
  return path;
}

// The error_code form reports a missing or unreadable path as false instead of throwing. A
// directory is false as well.
bool FileExists(const String& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(StringToUtf8(path), ec);
}

// Places to look for the tool, tried from top to bottom. The last field is appended to the value
// read and has no extension, because the callers add ".exe".
const TRegKeyString QueryAnalyzerKeys[3] = {
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\80\\Tools\\ClientSetup", u"SQLPath",
     u"\\Binn\\isqlw"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSSQLServer\\Setup", u"SQLPath", u"\\Binn\\isqlw"},
    {HKEY_CLASSES_ROOT, u"SQLFile\\Shell\\open\\command", u"", u"\\isqlw"},
};

// Same layout as the table above. GetServerToolPath loops over exactly three rows in both, so a
// new row needs a new loop bound.
const TRegKeyString ManagementStudioKeys[3] = {
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\100\\Tools\\ClientSetup", u"SQLPath",
     u"\\Binn\\VSShell\\Common7\\IDE\\ssms"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\90\\Tools\\ClientSetup", u"SQLPath",
     u"\\Binn\\VSShell\\Common7\\IDE\\sqlwb"},
    {HKEY_CLASSES_ROOT, u"sqlwb.sql.9.0\\Shell\\Open\\Command", u"", u"\\sqlwb"},
};

// The list is made when first asked for. A file added here is deleted by MSDesignFinalization.
TStringList& TempSqlFiles() {
  if (!State().TempFiles) State().TempFiles = std::make_unique<TStringList>();
  return *State().TempFiles;
}

// Returns the tool's path without ".exe". The registry is tried first, then the executable search
// path. The result may name a file that does not exist, so callers that need certainty use
// IsServerToolInstalled.
String GetServerToolPath(TServerTool tool) {
  RTL_ASSERT(tool == stQueryAnalyser || tool == stManagementStudio, kUnit);
  const TRegKeyString* rows = tool == stQueryAnalyser ? QueryAnalyzerKeys : ManagementStudioKeys;
  String result = tool == stQueryAnalyser ? u"isqlw" : u"sqlwb";
  for (int i = 0; i < 3; ++i) {
    TRegistry reg;
    reg.SetRootKey(rows[i].Root);
    if (!reg.OpenKeyReadOnly(rows[i].Path)) continue;
    result = reg.ReadString(rows[i].KeyName);
    reg.CloseKey();
    if (!result.empty()) {
      // A value C:\Tools in the first row becomes C:/Tools/Binn/isqlw. The first value that is not
      // empty ends the search, even if no program is found there; the file test follows after the
      // loop.
      result = LocalPath(result + rows[i].AdditionalPath);
      break;
    }
  }
  if (FileExists(result + u".exe")) return result;
  // The executable search path, as the product menu looks.
  const char16_t* const onPath[2][2] = {{u"isqlw.exe", nullptr}, {u"ssms.exe", u"sqlwb.exe"}};
  // The tool's enum value picks the row, so the rows must stay in the order of TServerTool. Null
  // fills the unused place.
  for (const char16_t* name : onPath[tool])
    if (name)
      if (String found = FindExecutable(name); !found.empty()) return StripExe(found);
  return result;
}

bool IsServerToolInstalled(TServerTool tool) { return FileExists(GetServerToolPath(tool) + u".exe"); }

// Builds separate arguments, so names with spaces need no quoting. Server srv, database db and
// user joe with SQL Server authentication give -S srv -d db -U joe -P and the password.
std::vector<String> ServerToolArguments(const TCustomMSConnection& connection) {
  std::vector<String> args;
  if (!connection.Server().empty()) args.insert(args.end(), {u"-S", connection.Server()});
  if (!connection.Database().empty()) args.insert(args.end(), {u"-d", connection.Database()});
  auto* ms = dynamic_cast<const TMSConnection*>(&connection);
  // A connection that is not a TMSConnection has no authentication setting here and goes the user
  // name and password way.
  if (ms && ms->Authentication() == auWindows) {
    args.push_back(u"-E");
  } else {
    if (!connection.Username().empty()) args.insert(args.end(), {u"-U", connection.Username()});
    // Added even when the password is empty, so -P is always followed by exactly one argument. The
    // masking in RunServerTool relies on that pair.
    args.insert(args.end(), {u"-P", connection.Password()});
  }
  return args;
}

// Starts the tool on the connection's server and database. Null or empty sql opens it without a
// script; otherwise the text is written to a temporary file that the tool opens.
void RunServerTool(TServerTool tool, TCustomMSConnection* connection, const TStrings* sql) {
  if (!connection) DatabaseError(SDesignConnectionNotDefined);
  std::vector<String> args = ServerToolArguments(*connection);
  if (sql && sql->Count() > 0) {
    int fd = -1;
    String tempName = NewTempFile(fd);
    if (tool == stQueryAnalyser) {
      // Noted before writing, so a file left by a failed write is still deleted at the end. It
      // cannot go sooner, since the tool reads it after this call has returned.
      TempSqlFiles().Add(tempName);
      SaveLines(*sql, fd, tempName);
      args.insert(args.end(), {u"-f", tempName});
    } else {
      ::close(fd);
      TempSqlFiles().Add(tempName);
      // This tool is given a file with the extension .sql. The first temporary file reserves a
      // unique name, and its sibling takes the text: /tmp/sqlAb1.tmp would lead to
      // /tmp/sqlAb1.sql. Both names are noted for deletion.
      String sqlName =
          Utf8ToString(std::filesystem::path(StringToUtf8(tempName)).replace_extension(".sql").string());
      // O_EXCL makes the call fail if the name is already taken, so no existing file is
      // overwritten; mode 0600 keeps the SQL readable by its owner only.
      int sqlFd = ::open(StringToUtf8(sqlName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (sqlFd < 0) throw EAssertionFailed(u"Error creating " + sqlName, kUnit, __LINE__);
      TempSqlFiles().Add(sqlName);
      SaveLines(*sql, sqlFd, sqlName);
      // The script goes in front of the options, unlike the other tool, which takes it after -f.
      args.insert(args.begin(), sqlName);
    }
  }
  String program = GetServerToolPath(tool);
  try {
    LaunchTool(program + u".exe", args);
  } catch (const EOSError&) {
    // The message shows the arguments as a command line would, without the password.
    String shown;
    for (size_t i = 0; i < args.size(); ++i) {
      // The argument right after -P is the password and is shown as ****.
      bool password = i > 0 && args[i - 1] == u"-P";
      shown += (i ? u" " : u"") + (password ? kPasswordMask : args[i]);
    }
    // The launch error is reduced to two codes: 2 when the program cannot be found, 0 for any
    // other reason.
    int code = FindExecutable(program + u".exe").empty() ? kShellFileNotFound : kShellOutOfResources;
    throw Exception(Format(u"Error executing \"%s %s\". Code = %d", {program, shown, code}));
  }
}

void RunServerToolConnection(TServerTool tool, TCustomMSConnection* connection, const String& sql) {
  TStringList lines;
  // The whole text counts as one entry, so a temporary file is written even when the SQL is empty.
  lines.Add(sql);
  RunServerTool(tool, connection, &lines);
}

void RunServerToolDataSet(TServerTool tool, TCustomMSDataSet& dataSet) {
  RunServerToolConnection(tool, dataSet.Connection(), TMSAccessUtils::GetCommandSQL(dataSet));
}

void RunServerToolMSSQL(TServerTool tool, TMSSQL& sql) {
  RunServerToolConnection(tool, sql.Connection(), sql.SQL().Text());
}

// Copies the settings of a database tools connection. The security value is worked out before the
// first setter runs, so a bad value raises and leaves the connection unchanged.
void ApplyDBToolsConnection(TCustomMSConnection& connection, const TStrings& params) {
  String security = Trim(params.Values(u"Integrated Security"));
  bool windows = false;
  if (SameText(security, u"SSPI") || SameText(security, u"True") || SameText(security, u"Yes")) {
    windows = true;
  } else if (security.empty() || SameText(security, u"False") || SameText(security, u"No")) {
    windows = false;
  } else {
    // Numbers count as booleans too: "1" and "-1" mean Windows authentication, "0" means SQL
    // Server's. Text such as "maybe" raises.
    int64_t n = 0;
    if (!TryStrToInt64(security, n)) throw EConvertError(u"'" + security + u"' is not a valid boolean value");
    windows = n != 0;
  }
  connection.SetServer(params.Values(u"Data Source"));
  connection.SetUsername(params.Values(u"User ID"));
  connection.SetPassword(params.Values(u"Password"));
  connection.SetDatabase(params.Values(u"Initial Catalog"));
  if (auto* ms = dynamic_cast<TMSConnection*>(&connection)) ms->SetAuthentication(windows ? auWindows : auServer);
}

// ---------------------------------------------------------------- editor forms

TYKEditorFormClass TMSConnectionEditorFormClass{u"TMSConnectionEditorForm", nullptr};
// Has no factory at first. InstallConnectionEditorForms sets Create and MSDesignFinalization
// clears it again.
TYKEditorFormClass TMSCompactConnectionEditorFormClass{u"TMSCompactConnectionEditorForm", nullptr};
TYKEditorFormClass TMSQueryEditorFormClass{u"TMSQueryEditorForm", nullptr};
TYKEditorFormClass TMSSQLEditorFormClass{u"TMSSQLEditorForm", nullptr};
TYKEditorFormClass TMSTableEditorFormClass{u"TMSTableEditorForm", nullptr};
TYKEditorFormClass TMSStoredProcEditorFormClass{u"TMSStoredProcEditorForm", nullptr};
TYKEditorFormClass TMSUpdateSQLEditorFormClass{u"TMSUpdateSQLEditorForm", nullptr};
TYKEditorFormClass TMSDumpEditorFormClass{u"TMSDumpEditorForm", nullptr};
// Empty until a form is installed, so it must be tested before it is called.
std::function<std::unique_ptr<TMSNamesEditorIntf>(TYKDesignUtilsClass)> TMSNamesEditorFormFactory;
// Gives no value when the user cancels, which callers must tell apart from a chosen file.
std::optional<String> ChooseDatabaseFile() {
  TOpenDialog dialog(nullptr);
  dialog.SetFilter(kSdfFilter);
  dialog.SetOptions(dialog.Options() | OpenOptions({ofPathMustExist}));
  if (!dialog.Execute()) return std::nullopt;
  return dialog.FileName();
}

// ---------------------------------------------------------------- property editors

TStringList& ServerNameCache() {
  if (!State().ServerNames) State().ServerNames = std::make_unique<TStringList>();
  return *State().ServerNames;
}

// Lists the known servers under a wait cursor. The earlier cursor is put back on each of the three
// ways out: compact connection, error and normal end.
void TMSServerNamePropertyEditor::GetValues(const TGetStrProc& proc) {
  int cursor = GetScreenCursor();
  SetScreenCursor(crSQLWait);
  try {
    if (IsCompactConnection(dynamic_cast<TCustomMSConnection*>(GetComponent(0)))) {
      SetScreenCursor(cursor);
      return;
    }
    TStringList& cache = ServerNameCache();
    // The search runs only while the cache is empty, so later drop-downs are quick but show the
    // names found earlier. A search that found nothing is tried again.
    if (cache.Count() == 0) {
      TStringList fresh;
      GetServerList(fresh);
      cache.AddStrings(fresh);
    }
    PassAll(cache, proc);
  } catch (...) {
    SetScreenCursor(cursor);
    throw;
  }
  SetScreenCursor(cursor);
}

TCustomMSConnection* TMSDatabaseNamePropertyEditor::Connection() {
  return ComponentConnection(dynamic_cast<TComponent*>(GetComponent(0)));
}

// The attributes decide which method matters: a compact connection gets a dialog and so Edit,
// others get a drop-down list and so GetValues. Without a connection neither is offered.
TPropertyAttributes TMSDatabaseNamePropertyEditor::GetAttributes() {
  TCustomMSConnection* c = Connection();
  if (!c) return 0;
  if (IsCompactConnection(c)) return paDialog | paMultiSelect | paRevertable;
  return paValueList;
}

void TMSDatabaseNamePropertyEditor::GetValues(const TGetStrProc& proc) {
  TCustomMSConnection* c = Connection();
  if (!c) return;
  TStringList list;
  // Asking for the databases can open the connection, which changes a property of the designed
  // component; FillNoting reports that.
  FillNoting(c, Designer(), [&] { GetDatabasesList(c, list); });
  list.Sort();
  PassAll(list, proc);
}

void TMSDatabaseNamePropertyEditor::Edit() {
  TCustomMSConnection* c = Connection();
  if (!c || !IsCompactConnection(c)) return;
  if (std::optional<String> file = ChooseDatabaseFile()) SetValue(*file);
}

TPropertyAttributes TMSBrokerNamesPropertyEditor::GetAttributes() {
  // Service names are sorted through paSortList, which is why GetValues leaves that kind unsorted
  // and sorts the others itself.
  return kind_ == bnServices ? paValueList | paMultiSelect | paSortList : paValueList;
}

void TMSBrokerNamesPropertyEditor::GetValues(const TGetStrProc& proc) {
  auto* broker = dynamic_cast<TMSServiceBroker*>(GetComponent(0));
  TMSConnection* c = broker ? broker->Connection() : nullptr;
  if (!c) return;
  TStringList list;
  // All four lists come from the server, so each may connect; one wrapper around the switch covers
  // them.
  FillNoting(c, Designer(), [&] {
    switch (kind_) {
      case bnQueues: broker->GetQueueNames(list); break;
      case bnServices: broker->GetServiceNames(list); break;
      case bnContracts: broker->GetContractNames(list); break;
      case bnDatabases: GetDatabasesList(c, list); break;
    }
  });
  if (kind_ != bnServices) list.Sort();
  PassAll(list, proc);
}

void TMSTableNamesEditor::Edit() {
  auto* dump = dynamic_cast<TMSDump*>(GetComponent(0));
  RTL_ASSERT(dump != nullptr, kUnit);
  TCustomYKConnection* connection = TMSDesignUtils::Instance().GetConnection(dump);
  // Without a connection or an installed form there is nothing to show, and the property stays as
  // it is.
  if (!connection || !TMSNamesEditorFormFactory) return;
  std::unique_ptr<TMSNamesEditorIntf> form = TMSNamesEditorFormFactory(&TMSDesignUtils::Instance());
  form->SetConnection(dynamic_cast<TMSConnection*>(connection));
  form->SetNames(dump->GetTableNames());
  // Names go back to the component only when the dialog is confirmed, and only then is the
  // designer told.
  if (form->Execute()) {
    dump->SetTableNames(form->Names());
    Modified();
  }
}

void TMSLocaleIdentifierPropertyEditor::GetValues(const TGetStrProc& proc) {
  TStringList list;
  GetLocaleIdentifierList(list);
  PassAll(list, proc);
}

void TMSConnectDialogPropertyEditor::GetValues(const TGetStrProc& proc) {
  // Filters the names the base finds. A component of another class is left out, while a name that
  // cannot be resolved, or any name without a designer, is still offered.
  TComponentProperty::GetValues([&](const String& name) {
    TComponent* c = Designer() ? Designer()->GetComponent(name) : nullptr;
    if (!c || IsClassNamed(c, u"TMSConnectDialog") || SameText(c->ClassName(), u"TMSConnectDialogFmx") ||
        (ClassInfoOf(c) && SameText(ClassInfoOf(c)->ClassName(), u"TMSConnectDialogFmx")))
      proc(name);
  });
}

void TMSTableTypeNameEditor::GetValues(const TGetStrProc& proc) {
  if (PropCount() == 0) throw EAssertionFailed(u"PropCount = 0", kUnit, __LINE__);
  auto* table = dynamic_cast<TMSTableData*>(GetComponent(0));
  if (!table) throw EAssertionFailed(GetComponent(0)->ClassName(), kUnit, __LINE__);
  TCustomMSConnection* c = table->Connection();
  if (!c) return;
  // A query of its own on the stack, so the designed components are left alone. The statement
  // already orders the names, hence no Sort before they are passed on.
  TMSQuery query;
  query.SetConnection(c);
  query.SQL().SetText(u"SELECT name FROM sys.table_types WHERE is_user_defined = 1 ORDER BY name");
  TStringList list;
  FillNoting(c, Designer(), [&] {
    query.Open();
    while (!query.Eof()) {
      list.Add(query.Fields()[0]->AsString());
      query.Next();
    }
    query.Close();
  });
  PassAll(list, proc);
}

// The string is converted to OLE DB form for the system dialog and back afterwards. FConnectString
// carries it into and out of DoActivate, and FSucceeded tells whether the dialog was confirmed.
void TMSConnectStringPropertyEditor::Edit() {
  auto* connection = dynamic_cast<TCustomMSConnection*>(GetComponent(0));
  if (!connection) return;
  std::unique_ptr<TOLEDBConnectionStringBuilder> builder = TOLEDBConnectionStringBuilder::GetInstance(connection);
  builder->SetConnectionString(connection->ConnectString());
  FConnectString = builder->Convert();
  DoActivate();
  if (!FSucceeded) return;
  builder->SetConnectionString(FConnectString);
  // The dialog can return parameters that the component has no property for; they are to be passed
  // over when the string is converted back.
  builder->SetIgnoreUnknownParams(true);
  connection->SetConnectString(builder->Revert());
  Modified();
}

void TMSConnectStringPropertyEditor::DoActivate() {
  // Cleared first, so that a missing dialog service or a cancel counts as no change.
  FSucceeded = false;
  std::unique_ptr<TDataLinks> links = CreateDataLinks();
  if (!links) return;
  String text = FConnectString;
  // The dialog needs a provider, so one is added when the text names none. "Data Source=srv"
  // becomes "Data Source=srv;Provider=SQLOLEDB.1"; an empty text gets the provider without a
  // leading semicolon.
  if (text.find(u"Provider=") == String::npos) {
    if (!text.empty()) text += u";";
    text += u"Provider=SQLOLEDB.1";
  }
  if (std::optional<String> edited = links->PromptDataSource(text)) {
    FConnectString = *edited;
    FSucceeded = true;
  }
}

// ---------------------------------------------------------------- component editors


void TMSConnectionEditor::InitVerbs() {
  // The form registered with this editor is used when it has a factory, otherwise the package's
  // own form. The other editors below choose in the same way.
  AddVerb(u"Connection Editor...", EditorFormClass().Create ? EditorFormClass() : TMSConnectionEditorFormClass);
  AddVerb(u"Convert to TMSCompactConnection", [this] { Convert(); });
  AddDBToolsVerbs(8);
  // -1 marks a tool that is not offered. The verbs carry no action of their own; ExecuteVerb
  // recognises them by the index kept here.
  FQueryAnalyserIndex = FManagementStudioIndex = -1;
  auto* c = dynamic_cast<TCustomMSConnection*>(Component());
  if (c && !IsCompactConnection(c)) {
    if (IsServerToolInstalled(stQueryAnalyser)) FQueryAnalyserIndex = AddVerb(u"Query Analyzer...", nullptr);
    if (IsServerToolInstalled(stManagementStudio)) FManagementStudioIndex = AddVerb(u"Management Studio...", nullptr);
  }
}

void TMSConnectionEditor::ExecuteVerb(int index) {
  // The count is not used. The call stands before the comparisons because the index fields mean
  // something only once InitVerbs has run.
  GetVerbCount();
  auto* c = dynamic_cast<TCustomMSConnection*>(Component());
  // The test for 0 or more keeps an index of -1 from matching a tool that is not offered.
  if (index >= 0 && index == FQueryAnalyserIndex) return RunServerTool(stQueryAnalyser, c, nullptr);
  if (index >= 0 && index == FManagementStudioIndex) return RunServerTool(stManagementStudio, c, nullptr);
  TYKConnectionEditor::ExecuteVerb(index);
}

void TMSConnectionEditor::Convert() {
  if (!Designer()) return;
  RTL_ASSERT(dynamic_cast<TMSConnection*>(Component()) != nullptr, kUnit);
  // A compact connection is its own class here: the provider choice prCompact does not
  // exist on this system (the options refuse it), so the class alone carries it.
  ConvertToClass(Designer(), Component(), &TMSCompactConnection::StaticClassInfo());
}

void TMSCompactConnectionEditor::InitVerbs() {
  AddVerb(u"Connection Editor...",
          EditorFormClass().Create ? EditorFormClass() : TMSCompactConnectionEditorFormClass);
  AddVerb(u"Convert to TMSConnection", [this] { Convert(); });
  FManagementStudioIndex = -1;
  // Management Studio is the one server tool offered for compact connections; there is no Query
  // Analyzer verb here.
  if (IsServerToolInstalled(stManagementStudio)) FManagementStudioIndex = AddVerb(u"Management Studio...", nullptr);
}

void TMSCompactConnectionEditor::ExecuteVerb(int index) {
  GetVerbCount();
  if (index >= 0 && index == FManagementStudioIndex)
    return RunServerTool(stManagementStudio, dynamic_cast<TCustomMSConnection*>(Component()), nullptr);
  TYKConnectionEditor::ExecuteVerb(index);
}

void TMSCompactConnectionEditor::Convert() {
  if (!Designer()) return;
  RTL_ASSERT(dynamic_cast<TMSCompactConnection*>(Component()) != nullptr, kUnit);
  // The way back from TMSConnectionEditor::Convert: the class alone makes a connection compact, so
  // changing it is the whole conversion.
  ConvertToClass(Designer(), Component(), &TMSConnection::StaticClassInfo());
}

void TMSQueryEditor::InitVerbs() {
  AddVerb(u"Fields &Editor...", [this] { ShowFieldsEditor(); });
  AddVerb(u"MSQuery E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSQueryEditorFormClass);
  AddVerb(u"Data Editor...", [this] { ShowDataEditor(); });
  AddDBToolsVerbs(64710);
  FQueryAnalyserIndex = FManagementStudioIndex = -1;
  // The dataset's connection decides whether the tools are offered. A dataset without one gets no
  // tool verbs.
  TCustomMSConnection* c = ComponentConnection(Component());
  if (c && !IsCompactConnection(c)) {
    if (IsServerToolInstalled(stQueryAnalyser)) FQueryAnalyserIndex = AddVerb(u"Query Analyzer...", nullptr);
    if (IsServerToolInstalled(stManagementStudio)) FManagementStudioIndex = AddVerb(u"Management Studio...", nullptr);
  }
  TMSDataSetEditor::InitVerbs();
}

void TMSQueryEditor::ExecuteVerb(int index) {
  GetVerbCount();
  auto* q = dynamic_cast<TCustomMSDataSet*>(Component());
  // Unlike the connection's editor, this passes the dataset's SQL along, so the tool opens with
  // the statement loaded.
  if (q && index >= 0 && index == FQueryAnalyserIndex) return RunServerToolDataSet(stQueryAnalyser, *q);
  if (q && index >= 0 && index == FManagementStudioIndex) return RunServerToolDataSet(stManagementStudio, *q);
  TMSDataSetEditor::ExecuteVerb(index);
}

void TMSStoredProcEditor::InitVerbs() {
  AddVerb(u"Fields &Editor...", [this] { ShowFieldsEditor(); });
  AddVerb(u"MSStoredProc E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSStoredProcEditorFormClass);
  AddVerb(u"Data Editor...", [this] { ShowDataEditor(); });
  AddDBToolsVerbs(64584);
  AddVerb(u"Convert to TMSQuery", nullptr);
  TMSDataSetEditor::InitVerbs();
}

void TMSStoredProcEditor::ExecuteVerb(int index) {
  // The conversion is chosen by position, as the last verb of the finished list, and does nothing
  // without a designer.
  if (index == GetVerbCount() - 1) {
    if (Designer()) ConvertToClass(Designer(), Component(), &TMSQuery::StaticClassInfo());
    return;
  }
  TMSDataSetEditor::ExecuteVerb(index);
}

void TMSTableEditor::InitVerbs() {
  AddVerb(u"Fields &Editor...", [this] { ShowFieldsEditor(); });
  AddVerb(u"MSTable E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSTableEditorFormClass);
  AddVerb(u"Data Editor...", [this] { ShowDataEditor(); });
  AddDBToolsVerbs(24);
  TMSDataSetEditor::InitVerbs();
}

void TMSSQLEditor::InitVerbs() {
  AddVerb(u"MSSQL E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSSQLEditorFormClass);
  AddDBToolsVerbs(65);
}

void TMSUpdateSQLEditor::InitVerbs() {
  TYKUpdateSQLEditor::InitVerbs();
  AddVerb(u"MSUpdateSQL E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSUpdateSQLEditorFormClass);
  AddDBToolsVerbs(31744);
}

void TMSScriptEditor::InitVerbs() {
  TYKComponentEditor::InitVerbs();
  AddVerb(u"MSScript E&ditor...", EditorFormClass().Create ? EditorFormClass() : TYKScriptEditorFormClass);
  AddDBToolsVerbs(65);
}

void TMSDumpEditor::InitVerbs() {
  TYKComponentEditor::InitVerbs();
  AddVerb(u"MSDump E&ditor...", EditorFormClass().Create ? EditorFormClass() : TMSDumpEditorFormClass);
}

void TMSTableDataEditor::InitVerbs() {
  AddVerb(u"Fields &Editor...", [this] { ShowFieldsEditor(); });
  TYKComponentEditor::InitVerbs();
}

// ---------------------------------------------------------------- design notification

bool TMSConnectionList::IsConnection(const TComponent* component) const {
  return dynamic_cast<const TCustomMSConnection*>(component) != nullptr;
}

void TMSDesignNotification::ItemInserted(TIDEDesigner* designer, TPersistent* item) {
  // Only components of this family are remembered in FItem. The base is called for every item and
  // runs after FItem has been set.
  if (dynamic_cast<TCustomMSDataSet*>(item) || dynamic_cast<TMSSQL*>(item) || dynamic_cast<TMSScript*>(item) ||
      dynamic_cast<TMSLoader*>(item) || dynamic_cast<TMSDump*>(item) || dynamic_cast<TMSServiceBroker*>(item) ||
      dynamic_cast<TMSChangeNotification*>(item) || dynamic_cast<TMSTransaction*>(item) ||
      dynamic_cast<TMSTableData*>(item) || dynamic_cast<TMSDataSource*>(item))
    FItem = item;
  TYKDesignNotification::ItemInserted(designer, item);
}

// Works out the folder a project is built into. An empty option gives the project's folder, one
// starting with a dot is appended to it, $(DELPHI) is replaced from the environment, and anything
// else is returned as it stands.
String ProjectOutputDir(const String& projectFile, const String& outputDirOption) {
  String folder;
  size_t slash = projectFile.find_last_of(u"/\\");
  // The slash stays on the folder, so an option can be appended directly: /work/app/Demo.dproj
  // with ./bin gives /work/app/./bin.
  if (slash != String::npos) folder = projectFile.substr(0, slash + 1);
  String option = Trim(outputDirOption);
  if (option.empty()) return Trim(folder);
  if (option[0] == u'.') return folder.empty() ? String() : folder + option;
  if (UpperCase(option).find(u"$(DELPHI)") != String::npos) {
    const char* env = std::getenv("DELPHI");
    String value = Utf8ToString(env ? env : "");
    String out;
    // The search runs on the upper case copy to ignore letter case, while the pieces are cut from
    // the original. Positions must therefore agree in both strings.
    String upper = UpperCase(option);
    size_t pos = 0;
    // The step of 9 is the length of $(DELPHI). With DELPHI set to /opt/d, "$(Delphi)/out" becomes
    // "/opt/d/out"; an unset variable leaves "/out".
    for (size_t at; (at = upper.find(u"$(DELPHI)", pos)) != String::npos; pos = at + 9)
      out += option.substr(pos, at - pos) + value;
    out += option.substr(pos);
    return out;
  }
  return option;
}

void TMSDesignNotification::SelectionChanged(TIDEDesigner* /*designer*/, const std::vector<TPersistent*>& /*sel*/) {
  // Cleared first, so that a selection without a module or project does not keep the folder of the
  // one before.
  CurrentProjectOutputDir.clear();
  TIDEModule* module = TIDEServices::Instance().CurrentModule();
  if (!module || module->OwnerCount() == 0) return;
  TIDEProject* project = module->Owner(0);
  CurrentProjectOutputDir = ProjectOutputDir(project->FileName(), project->GetOptionValue(u"OutputDir"));
}

// ---------------------------------------------------------------- registration

namespace {

template <class E>
TPropertyEditorClass Ed(const char16_t* name) {
  return PropertyEditorClassOf<E>(name);
}

void RegisterPropertyEditors() {
  TIDEServices& ide = TIDEServices::Instance();
  TComponentClass conn = &TMSConnection::StaticClassInfo();
  TComponentClass compact = &TMSCompactConnection::StaticClassInfo();
  TComponentClass query = &TMSQuery::StaticClassInfo();
  TComponentClass proc = &TMSStoredProc::StaticClassInfo();
  TComponentClass upd = &TMSUpdateSQL::StaticClassInfo();
  ide.RegisterPropertyEditor(u"string", conn, u"ConnectString", Ed<TMSConnectStringPropertyEditor>(u"TMSConnectStringPropertyEditor"));
  ide.RegisterPropertyEditor(u"string", conn, u"Server", Ed<TMSServerNamePropertyEditor>(u"TMSServerNamePropertyEditor"));
  ide.RegisterPropertyEditor(u"string", conn, u"Database", Ed<TMSDatabaseNamePropertyEditor>(u"TMSDatabaseNamePropertyEditor"));
  ide.RegisterPropertyEditor(u"TCustomConnectDialog", conn, u"ConnectDialog", Ed<TMSConnectDialogPropertyEditor>(u"TMSConnectDialogPropertyEditor"));
  ide.RegisterPropertyEditor(u"string", compact, u"Database", Ed<TMSDatabaseNamePropertyEditor>(u"TMSDatabaseNamePropertyEditor"));
  ide.RegisterPropertyEditor(u"TCustomConnectDialog", compact, u"ConnectDialog", Ed<TMSConnectDialogPropertyEditor>(u"TMSConnectDialogPropertyEditor"));
  ide.RegisterPropertyEditor(u"string", &TMSCompactConnectionOptions::StaticClassInfo(), u"LocaleIdentifier",
                             Ed<TMSLocaleIdentifierPropertyEditor>(u"TMSLocaleIdentifierPropertyEditor"));
  // One editor class is shared by the SQL properties of queries, commands, stored procedures,
  // update objects and scripts.
  TPropertyEditorClass sqlEditor = Ed<TYKPropertyEditor>(u"TYKPropertyEditor");
  for (const char16_t* p : {u"SQL", u"SQLDelete", u"SQLInsert", u"SQLLock", u"SQLRecCount", u"SQLRefresh", u"SQLUpdate"})
    ide.RegisterPropertyEditor(u"TStrings", query, p, sqlEditor);
  ide.RegisterPropertyEditor(u"TStrings", &TMSSQL::StaticClassInfo(), u"SQL", sqlEditor);
  // The stored procedure's SQL gets an empty editor class instead of the SQL editor; its other
  // statements are registered like the query's.
  ide.RegisterPropertyEditor(u"TStrings", proc, u"SQL", TPropertyEditorClass{});
  for (const char16_t* p : {u"SQLDelete", u"SQLInsert", u"SQLLock", u"SQLRecCount", u"SQLRefresh", u"SQLUpdate"})
    ide.RegisterPropertyEditor(u"TStrings", proc, p, sqlEditor);
  for (const char16_t* p : {u"InsertSQL", u"ModifySQL", u"DeleteSQL", u"RefreshSQL", u"LockSQL"})
    ide.RegisterPropertyEditor(u"TStrings", upd, p, sqlEditor);
  ide.RegisterPropertyEditor(u"Boolean", &TMSDataSetOptions::StaticClassInfo(), u"AllFieldsEditable", TPropertyEditorClass{});
  ide.RegisterPropertyEditor(u"string", &TMSMetadata::StaticClassInfo(), u"DatabaseName",
                             Ed<TMSDatabaseNamePropertyEditor>(u"TMSDatabaseNamePropertyEditor"));
  ide.RegisterPropertyEditor(u"TStrings", &TMSScript::StaticClassInfo(), u"SQL", sqlEditor);
  ide.RegisterPropertyEditor(u"string", &TMSServiceBroker::StaticClassInfo(), u"Service",
                             Ed<TMSServicePropertyEditor>(u"TMSServicePropertyEditor"));
  ide.RegisterPropertyEditor(u"string", &TMSDump::StaticClassInfo(), u"TableNames", Ed<TMSTableNamesEditor>(u"TMSTableNamesEditor"));
  ide.RegisterPropertyEditor(u"string", &TMSTableData::StaticClassInfo(), u"TableTypeName",
                             Ed<TMSTableTypeNameEditor>(u"TMSTableTypeNameEditor"));
}

void RegisterComponentEditors() {
  const TMSDesignUtils* utils = &TMSDesignUtils::Instance();
  const String utilsName = u"TMSDesignUtils";
  // Every editor registered through this helper shares the same design utilities, which give it
  // access to connections and product functions.
  auto reg = [&](TComponentClass cls, const TKXComponentEditorClass& editor, const TYKEditorFormClass& form) {
    YKRegisterComponentEditor(cls, editor, form, utils, utilsName);
  };
  // For components that have a component editor but no editor form of their own.
  const TYKEditorFormClass none;
  reg(&TMSConnection::StaticClassInfo(), ComponentEditorClassOf<TMSConnectionEditor>(u"TMSConnectionEditor"),
      TMSConnectionEditorFormClass);
  reg(&TMSCompactConnection::StaticClassInfo(),
      ComponentEditorClassOf<TMSCompactConnectionEditor>(u"TMSCompactConnectionEditor"),
      TMSCompactConnectionEditorFormClass);
  reg(&TMSQuery::StaticClassInfo(), ComponentEditorClassOf<TMSQueryEditor>(u"TMSQueryEditor"), TMSQueryEditorFormClass);
  reg(&TMSSQL::StaticClassInfo(), ComponentEditorClassOf<TMSSQLEditor>(u"TMSSQLEditor"), TMSSQLEditorFormClass);
  reg(&TMSTable::StaticClassInfo(), ComponentEditorClassOf<TMSTableEditor>(u"TMSTableEditor"), TMSTableEditorFormClass);
  reg(&TMSStoredProc::StaticClassInfo(), ComponentEditorClassOf<TMSStoredProcEditor>(u"TMSStoredProcEditor"),
      TMSStoredProcEditorFormClass);
  reg(&TMSUpdateSQL::StaticClassInfo(), ComponentEditorClassOf<TMSUpdateSQLEditor>(u"TMSUpdateSQLEditor"),
      TMSUpdateSQLEditorFormClass);
  reg(&TMSScript::StaticClassInfo(), ComponentEditorClassOf<TMSScriptEditor>(u"TMSScriptEditor"),
      TYKScriptEditorFormClass);
  reg(&TMSLoader::StaticClassInfo(), ComponentEditorClassOf<TYKLoaderEditor>(u"TYKLoaderEditor"), none);
  reg(&TMSDump::StaticClassInfo(), ComponentEditorClassOf<TMSDumpEditor>(u"TMSDumpEditor"), TMSDumpEditorFormClass);
  reg(&TMSServiceBroker::StaticClassInfo(), ComponentEditorClassOf<TYKComponentEditor>(u"TYKComponentEditor"), none);
  reg(&TMSMetadata::StaticClassInfo(), ComponentEditorClassOf<TYKComponentEditor>(u"TYKComponentEditor"), none);
  reg(&TMSTableData::StaticClassInfo(), ComponentEditorClassOf<TMSTableDataEditor>(u"TMSTableDataEditor"), none);
  // Registered directly with the IDE, because this editor is made from just the component and the
  // designer and takes neither a form class nor the utilities.
  TIDEServices::Instance().RegisterComponentEditor(
      &TMSDataSource::StaticClassInfo(),
      {u"TKXDataSourceEditor", [](TComponent* c, TIDEDesigner* d) -> std::unique_ptr<TComponentEditor> {
         return std::make_unique<TKXDataSourceEditor>(c, d);
       }});
}

}  // namespace

// The result tells only whether the menu items were added; the editors are registered before that
// in any case.
bool RegisterMSDesign(uintptr_t moduleInstance) {
  RegisterPropertyEditors();
  RegisterComponentEditors();
  return Menu()->AddItems(moduleInstance);
}

void MSDesignInitialization() {
  // The factories are put in place first, so the editor forms can be made as soon as the designer
  // asks for them.
  InstallConnectionEditorForms();
  InstallDumpEditorForms();
  InstallSQLEditorForms();
  TempSqlFiles().Clear();
  TDBTools::Create();
  // Kept in the state because MSDesignFinalization needs this same object to unregister it.
  State().Notification = std::make_shared<TMSDesignNotification>();
  TIDEServices::Instance().RegisterDesignNotification(State().Notification);
}

void MSDesignFinalization() {
  TDesignState& s = State();
  // The files go before the list that names them. A failed unlink is ignored: the file may be gone
  // already, or may never have been created.
  if (s.TempFiles)
    for (int i = 0; i < s.TempFiles->Count(); ++i) ::unlink(StringToUtf8(s.TempFiles->Strings(i)).c_str());
  s.TempFiles.reset();
  s.ServerNames.reset();
  // Unregistered before the last reference held here is dropped. The test allows a call without a
  // matching initialisation.
  if (s.Notification) TIDEServices::Instance().UnregisterDesignNotification(s.Notification);
  s.Notification.reset();
  for (TYKEditorFormClass* form : {&TMSConnectionEditorFormClass, &TMSCompactConnectionEditorFormClass,
                                   &TMSDumpEditorFormClass})
    form->Create = nullptr;
  // TMSTableNamesEditor::Edit tests this factory and returns without a dialog once it is empty.
  TMSNamesEditorFormFactory = nullptr;
}
