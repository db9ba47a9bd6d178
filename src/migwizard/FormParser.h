// The form parser: a TLL1Parser that carries the grammar of form text objects ("object
// Name: TClass ... end"), records one object's keyword, name, class, properties and
// nested objects while it parses, lets ProcessProperty decide which properties the new
// class keeps, under which names and values, and writes the object again (MakeObject).
// Nested objects are recorded as they stand in the input and copied verbatim.
#pragma once

#include <functional>

#include "migwizard/LL1Parser.h"

class TFormParser;

// The parse state of the form parser. Restoring a snapshot also forgets the properties
// and nested objects recorded after it.
class TFormParseState : public TParseState {
 public:
  using TParseState::TParseState;

  // Copies every field, then cuts the parser's property and nested-object lists down to
  // the counts copied.
  void Assign(const TPersistent* source) override;
  // Clears the recorded object's keyword, name, class, capture start, property name and
  // counts.
  void Reset();

 private:
  friend class TFormParser;
  friend class TFormParserUtils;

  int32_t FPropCount = 0;    // properties recorded so far
  int32_t FStartPos = 0;     // where the rule being captured started; 0: none
  String FTypeName;
  String FCurPropName;
  String FObjKeyWord;
  String FName;
  int32_t FNestedObject = 0;  // depth inside nested objects
  int32_t FObjectCount = 0;   // nested objects recorded
  int32_t FObjectPos = 0;     // start of the current top-level nested object
};

// Access to a form parse state's recorded name, class and property count.
class TFormParserUtils {
 public:
  static const String& GetName(const TFormParseState& state) { return state.FName; }
  static const String& GetTypeName(const TFormParseState& state) { return state.FTypeName; }
  static void SetName(TFormParseState& state, const String& name) { state.FName = name; }
  static void SetPropCount(TFormParseState& state, int32_t count) { state.FPropCount = count; }
};

// Computes a property's new value from its name and its old value without quotes.
using TGetPropertyValue = std::function<String(const String& propName, const String& oldValue)>;

// What the host's class registry says of a class and a property name.
enum class TClassPropertyAnswer {
  cpNotRegistered,  // the class is not registered
  cpPublished,      // it is, and publishes the property
  cpNotPublished,   // it is, and has no such published property
};
// Asks the host's class registry; the wizard connects it when it registers the new
// classes. Unset, every class counts as not registered.
using TFindClassProperty = std::function<TClassPropertyAnswer(const String& className, const String& propName)>;

class TFormParser : public TLL1Parser {
 public:
  explicit TFormParser(TParseStateClass parseStateClass = CreateParseState<TFormParseState>);
  ~TFormParser() override;

  // The class name MakeObject writes; empty keeps the parsed class.
  const String& NewClassName() const { return FNewClassName; }
  void SetNewClassName(const String& value) { FNewClassName = value; }

  TGetPropertyValue OnGetPropertyValue;
  void SetClassRegistry(TFindClassProperty lookup) { FFindClassProperty = std::move(lookup); }

  const String& ConnectionDefFileName() const { return FConnectionDefFileName; }
  void SetConnectionDefFileName(const String& value) { FConnectionDefFileName = value; }
  const String& DriverConfFileName() const { return FDriverConfFileName; }
  void SetDriverConfFileName(const String& value) { FDriverConfFileName = value; }

  // The recorded object: the kept properties in order (each line's object is a
  // TStringList with the value's lines) and the nested objects' texts.
  const TStringList& Props() const { return FProps; }
  const TStringList& NestedObjects() const { return FNestedObjects; }
  TFormParseState& FormState() const { return static_cast<TFormParseState&>(State()); }

  bool ParseNonTerminal(const String& name) override;
  void GetCharClassSet(const String& className, TCharClassSet& set, bool& single) override;
  void BeforeParse() override;
  void AfterParse(bool& result) override;

  // Decides one top-level property; PropValue is the value's text as in the input.
  virtual void ProcessProperty(const String& propName, const String& propValue);
  // The recorded object written again, indented two spaces per Level, its lines ended
  // by the input's line break; empty when no object was recorded.
  virtual String MakeObject(int level);

 protected:
  // Records a kept property: its value split into lines.
  void RecordProperty(const String& propName, const String& value);
  // The class being replaced.
  const String& TypeName() const { return FormState().FTypeName; }
  // Whether the new class keeps a property: not registered, or it publishes the part of
  // PropName before its first ".".
  bool NewClassHasProperty(const String& propName) const;
  // The parameter Name (compared without regard to case) of a Params.Strings value
  // written as a form string ('value' in apostrophes), or empty when absent or empty.
  static String DatabaseParam(const String& propValue, const String& name);

 private:
  friend class TFormParseState;

  enum TCapture { cpNone, cpObjName, cpObjType, cpPropName, cpPropValue, cpKeyword };
  void ResetObject();
  void CutLists(int32_t propCount, int32_t objectCount);
  void Captured(TCapture capture, const String& text);

  TStringList FNestedObjects;
  String FNewClassName;
  TStringList FProps;
  String FConnectionDefFileName;
  String FDriverConfFileName;
  TFindClassProperty FFindClassProperty;

  // How the parsed object is laid out, so that MakeObject writes it the same way.
  String FLineBreak;          // the input's line break
  int32_t FObjectColumn = 0;  // the column of the object's keyword
  // The value being processed and whether it began on the line after its "=".
  String FCurPropValue;
  bool FValueOnNextLine = false;
};

using TFormParserClass = std::unique_ptr<TFormParser> (*)(TParseStateClass parseStateClass);
template <class T>
std::unique_ptr<TFormParser> CreateFormParser(TParseStateClass parseStateClass) {
  return std::make_unique<T>(parseStateClass);
}

// A form text string ('It''s', #13#10, 'a'#233'b'): its characters, each marked with
// whether it was written as a #code, so that EncodeFormString writes it back the same way.
struct TFormStringChar {
  char16_t Ch;
  bool Coded;
};
using TFormString = std::vector<TFormStringChar>;
// Decodes a string of quoted runs and #codes, parts joined by "+" across blanks; false
// when Text holds anything else. The list form decodes "( string string ... )".
bool DecodeFormString(std::u16string_view text, TFormString& out);
bool DecodeFormStringList(std::u16string_view text, std::vector<TFormString>& out);
String EncodeFormString(const TFormString& value);
String FormStringText(const TFormString& value);
