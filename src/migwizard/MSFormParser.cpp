/*
 * Carries BDE and ADO property settings over to their new names while a form is being parsed.
 * ProcessProperty picks its rules by the class of the component being read, records the translated
 * name and value, and hands a pair that no rule claims to TFormParser. A rule that returns early
 * has settled its property, so the base does not see it.
 */
#include "migwizard/MSFormParser.h"

namespace {

struct TValueMap {
  const char16_t* Old;
  const char16_t* New;
};

// The new value of an enumeration property; nullptr drops the property.
const char16_t* MapValue(const String& value, std::initializer_list<TValueMap> map) {
  // The match is exact and case-sensitive, and the first equal entry wins.
  for (const TValueMap& entry : map)
    if (value == entry.Old) return entry.New;
  return nullptr;
}

}  // namespace

void TMSFormParser::ProcessProperty(const String& propName, const String& propValue) {
  const String& cls = TypeName();
  if (cls == u"TDatabase") {
    if (propName == u"Params.Strings") {
      String database = DatabaseParam(propValue, u"DATABASE NAME");
      // One Params list yields two results: the database name becomes a property of its own, and
      // the whole list still goes to the base.
      if (!database.empty()) RecordProperty(u"Database", database);
      TFormParser::ProcessProperty(propName, propValue);
      return;
    }
    if (propName == u"TransIsolation") {
      if (const char16_t* level = MapValue(propValue, {{u"tiDirtyRead", u"ilReadUnCommitted"},
                                                       {u"tiReadCommitted", u"ilReadCommitted"},
                                                       {u"tiRepeatableRead", u"ilRepeatableRead"}}))
        RecordProperty(u"IsolationLevel", level);
      // Returning even without a match is what drops an unlisted level.
      return;
    }
  }
  if (cls == u"TADOConnection") {
    if (propName == u"IsolationLevel") {
      if (const char16_t* level = MapValue(propValue, {{u"ilBrowse", u"ilReadUnCommitted"},
                                                       {u"ilCursorStability", u"ilReadCommitted"},
                                                       {u"ilSerializable", u"ilIsolated"}}))
        RecordProperty(u"IsolationLevel", level);
      return;
    }
    if (propName == u"ConnectionString") return RecordProperty(u"ConnectString", propValue);
    if (propName == u"DefaultDatabase") return RecordProperty(u"Database", propValue);
  }
  // A form text writes a string list in parentheses, so the single command text is wrapped to
  // become one.
  if ((cls == u"TADOCommand" || cls == u"TADODataSet") && propName == u"CommandText")
    return RecordProperty(u"SQL.Strings", u"(" + propValue + u")");
  if (cls == u"TADOStoredProc" && propName == u"ProcedureName") return RecordProperty(u"StoredProcName", propValue);
  if ((cls == u"TADOQuery" || cls == u"TADODataSet" || cls == u"TADOStoredProc") && propName == u"DataSource")
    return RecordProperty(u"MasterSource", propValue);
  if (cls == u"TTable" && propName == u"IndexFieldNames") return RecordProperty(u"DetailFields", propValue);
  TFormParser::ProcessProperty(propName, propValue);
}
