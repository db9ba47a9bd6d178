/*
 * Parses one form text object by a table of grammar rules and writes it again for a new class.
 * ParseNonTerminal wraps the base parser's handling of a rule: it cuts the text a rule matched out
 * of the input and hands it to Captured, which files the header texts in the parse state and
 * passes top-level properties to ProcessProperty. What that keeps goes through RecordProperty into
 * a list, next to the whole texts of nested objects, and MakeObject joins the two. Both lists grow
 * while the parse can still fail, so the state carries counts by which Assign cuts them back.
 */
#include "migwizard/FormParser.h"

#include <algorithm>

namespace {

constexpr const char16_t* kUnit = u"Common/Source/MigWizard/FormParser";
// Must be spelled as in the grammar below, since ParseNonTerminal recognises a nested object by
// comparing rule names with it.
constexpr char16_t kNestedObjRule[] = u"<nested_obj>";
constexpr int kIndentStep = 2;          // spaces per nesting level
constexpr int kPropertyIndent = 2;      // a property below its object
constexpr int kContinuationIndent = 4;  // a value's further lines below their object
constexpr uint32_t kMaxCharCode = 0xFFFF;

// The grammar of a form text object; "<object>" is the start rule.
constexpr const char16_t* kFormGrammar[] = {
    u"<obj_header>-<keyword><*delim><obj_name><empty_delim>:<empty_delim><obj_type>",
    u"<obj_name>-<name>",
    u"<obj_type>-<name>",
    u"<object>-<obj_header><*delim><properties>end<empty_delim>|<obj_header><*delim>end<empty_delim>",
    u"<keyword>-object|inherited|inline",
    u"<name>-<*char><char_or_digit_l>",
    u"<char_or_digit_l>-<*chars_or_digits>|",
    u"<properties>-<prop>|<nested_obj>|<prop><properties>|<nested_obj><properties>",
    u"<nested_obj>-<object>",
    u"<prop>-<full_prop_name><empty_delim>=<empty_delim><prop_value><*delim>",
    u"<full_prop_name>-<prop_name>",
    u"<prop_value>-<value>",
    u"<prop_name>-<name>|<name>.<prop_name>",
    u"<empty_delim>-<*delim>|",
    u"<value>-<numeric_date>|<number>|<const>|<string>|<string2>|<strings>|<numbers>|<set>|<collection>|<binary>|"
    u"<name>.<name>",
    u"<sign>-+|-|",
    u"<int>-<sign><*digits>",
    u"<fixed_point>-<int>.<*digits>",
    u"<float>-<fixed_point>e<int>|<int>e<int>",
    u"<number>-<sign><*digits>.<*digits>e<int>|<sign><*digits>e<int>|<sign><*digits>.<*digits>|<sign><*digits>",
    u"<numeric_date>-<*digits>d",
    u"<symbols>-<*symbols>|",
    u"<byte>-#<*digits>",
    u"<bytes>-<byte>|<byte><bytes>",
    u"<string>-'<symbols>'|<bytes>|<bytes><string>|'<symbols>'<string>",
    u"<string2>-<string>|<empty_delim><string><empty_delim>+<empty_delim><string2>",
    u"<const>-<name>",
    u"<number_list>-<number>|<number><*delim><number_list>|",
    u"<numbers>-(<empty_delim><number_list><empty_delim>)",
    u"<string_list>-<string2>|<string2><*delim><string_list>|",
    u"<strings>-(<empty_delim><string_list><empty_delim>)",
    u"<set_items>-<name>|<name><empty_delim>,<empty_delim><set_items>",
    u"<set>-[<empty_delim>]|[<empty_delim><set_items><empty_delim>]",
    u"<item_prop>-<prop_name><empty_delim>=<empty_delim><value>",
    u"<item_props>-<item_prop><*delim><item_props>|<item_prop><*delim>|<*delim>",
    // An item whose properties are all defaults ("item", "end") has no alternative of
    // <item_props> left once <*delim> has taken the blanks: the second alternative is it.
    u"<col_item>-item<*delim><item_props>end|item<*delim>end",
    u"<col_items>-<col_item><*delim><col_items>|<col_item>|",
    u"<collection>-\\60<empty_delim><col_items><empty_delim>\\62",
    u"<binary>-{<empty_delim><hex_list><empty_delim>}",
    u"<hex_list>-<*hexs>|<*hexs><*delim><hex_list>|",
};

bool IsDelim(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

void SkipDelims(std::u16string_view text, size_t& pos) {
  while (pos < text.size() && IsDelim(text[pos])) ++pos;
}

// Reads quoted runs and #codes that follow each other, and further such parts after a
// "+"; Pos ends after the last part.
bool ReadFormString(std::u16string_view text, size_t& pos, TFormString& out) {
  // Tells whether the current part, up to the next "+", has produced a run or a code. 'a'#13'b'
  // takes three rounds of the loop and gives three characters, the middle one marked as coded.
  bool any = false;
  for (;;) {
    if (pos < text.size() && text[pos] == u'\'') {
      for (++pos;; ++pos) {
        if (pos >= text.size()) return false;
        if (text[pos] == u'\'') {
          // Two apostrophes inside a run stand for one character, so 'It''s' gives It's; a single
          // one ends the run.
          if (pos + 1 < text.size() && text[pos + 1] == u'\'') {
            out.push_back({u'\'', false});
            ++pos;
            continue;
          }
          ++pos;
          break;
        }
        out.push_back({text[pos], false});
      }
      any = true;
      continue;
    }
    if (pos < text.size() && text[pos] == u'#') {
      size_t digits = ++pos;
      uint32_t code = 0;
      // The limit is tested after each digit, so the number never grows past 65535 * 10 + 9 and
      // cannot wrap around, however many digits follow.
      for (; pos < text.size() && IsDigit(text[pos]); ++pos)
        if ((code = code * 10 + (text[pos] - u'0')) > kMaxCharCode) return false;
      if (pos == digits) return false;
      out.push_back({static_cast<char16_t>(code), true});
      any = true;
      continue;
    }
    if (!any) return false;
    // Looks ahead on a copy: blanks that no "+" follows stay unread, and the caller decides what
    // may come next. That is how the list ('a' + 'b' 'c') yields two items, ab and c.
    size_t next = pos;
    SkipDelims(text, next);
    if (next >= text.size() || text[next] != u'+') return true;
    pos = next + 1;
    SkipDelims(text, pos);
    // After a "+" another run or code is required, so 'a' + with nothing behind it fails.
    any = false;
  }
}

// The value's lines, split at CR LF, CR or LF; a break at the end adds no empty line.
void SplitLines(const String& text, TStringList& lines) {
  // Start is the first character not yet put into a line. "a", CR LF, CR LF, "b" gives three
  // lines, the middle one empty; an empty text gives none.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.Add(text.substr(start, i - start));
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.Add(text.substr(start));
}

}  // namespace

// Succeeds only when the string and the blanks after it use up the whole text: 'a' 'b' fails
// because the second run is left over, and so does a text that begins with a blank. After a
// failure Out may hold the characters read so far.
bool DecodeFormString(std::u16string_view text, TFormString& out) {
  size_t pos = 0;
  out.clear();
  if (!ReadFormString(text, pos, out)) return false;
  SkipDelims(text, pos);
  return pos == text.size();
}

// Items need only blanks between them, and "()" is a valid empty list. A missing ")" or anything
// but blanks after it fails, possibly with some items already in Out.
bool DecodeFormStringList(std::u16string_view text, std::vector<TFormString>& out) {
  size_t pos = 0;
  out.clear();
  SkipDelims(text, pos);
  if (pos >= text.size() || text[pos] != u'(') return false;
  for (++pos;;) {
    SkipDelims(text, pos);
    if (pos >= text.size()) return false;
    if (text[pos] == u')') break;
    out.emplace_back();
    if (!ReadFormString(text, pos, out.back())) return false;
  }
  ++pos;
  SkipDelims(text, pos);
  return pos == text.size();
}

// Opens and closes quoted runs as the Coded mark changes: a, coded 13, b becomes 'a'#13'b'. Only
// an apostrophe in a quoted run is doubled; a coded one stays #39. No characters at all give '',
// which is still a valid string.
String EncodeFormString(const TFormString& value) {
  String out;
  bool quoted = false;
  for (const TFormStringChar& c : value) {
    if (c.Coded) {
      if (quoted) out += u'\'';
      quoted = false;
      out += u'#' + IntToStr(c.Ch);
      continue;
    }
    if (!quoted) out += u'\'';
    quoted = true;
    out += c.Ch;
    if (c.Ch == u'\'') out += u'\'';
  }
  if (quoted) out += u'\'';
  return out.empty() ? String(u"''") : out;
}

String FormStringText(const TFormString& value) {
  String out;
  for (const TFormStringChar& c : value) out += c.Ch;
  return out;
}

void TFormParseState::Assign(const TPersistent* source) {
  TParseState::Assign(source);
  auto* state = dynamic_cast<const TFormParseState*>(source);
  if (!state) return;
  FPropCount = state->FPropCount;
  FStartPos = state->FStartPos;
  FTypeName = state->FTypeName;
  FCurPropName = state->FCurPropName;
  FObjKeyWord = state->FObjKeyWord;
  FName = state->FName;
  FNestedObject = state->FNestedObject;
  FObjectCount = state->FObjectCount;
  FObjectPos = state->FObjectPos;
  // Runs last because it needs the counts just copied. Both lists are only appended to during a
  // parse, so dropping entries from the end removes the latest ones first.
  if (auto* parser = dynamic_cast<TFormParser*>(FParser)) parser->CutLists(FPropCount, FObjectCount);
}

// The nesting counters go too: a count left from an earlier object would keep an
// abandoned nested object's text after a snapshot is restored.
void TFormParseState::Reset() {
  FObjKeyWord.clear();
  FName.clear();
  FTypeName.clear();
  FStartPos = 0;
  FCurPropName.clear();
  FPropCount = 0;
  FNestedObject = 0;
  FObjectCount = 0;
  FObjectPos = 0;
}

TFormParser::TFormParser(TParseStateClass parseStateClass)
    : TLL1Parser(parseStateClass), FNestedObjects(false), FProps(true) {
  // With case ignored, two nested objects whose texts differ only in case would count as the same
  // text in ParseNonTerminal, and the second would be lost.
  FNestedObjects.SetCaseSensitive(true);
  for (const char16_t* rule : kFormGrammar) AddRule(rule);
}

TFormParser::~TFormParser() = default;

void TFormParser::CutLists(int32_t propCount, int32_t objectCount) {
  while (FProps.Count() > propCount) FProps.Delete(FProps.Count() - 1);
  while (FNestedObjects.Count() > objectCount) FNestedObjects.Delete(FNestedObjects.Count() - 1);
}

void TFormParser::ResetObject() {
  FormState().Reset();
  FProps.Clear();
  FNestedObjects.Clear();
}

// Defines the blanks for the grammar and leaves other classes to the base parser. The set must
// match IsDelim, with which the code trims the blanks that rules have taken.
void TFormParser::GetCharClassSet(const String& className, TCharClassSet& set, bool& single) {
  if (className != u"<*delim>") return TLL1Parser::GetCharClassSet(className, set, single);
  set = TCharClassSet();
  for (char16_t c : {u'\t', u'\n', u'\r', u' '}) set.Chars.set(c);
  single = false;
}

// Clears the previous object, then measures the layout around the parse position for MakeObject.
// CurPos counts from 1, Start from 0, and Start is held within the input.
void TFormParser::BeforeParse() {
  ResetObject();
  const String& input = InputStr();
  size_t start = static_cast<size_t>(std::max<int32_t>(State().CurPos(), 1)) - 1;
  start = std::min(start, input.size());
  // Finds the last break before Start. With "a", CR, LF, two blanks and the keyword, Start is 5,
  // the line starts at 3 and the column is 2. At Start 0 the search result is ignored and the line
  // starts at 0.
  size_t lineStart = input.find_last_of(u"\r\n", start == 0 ? String::npos : start - 1);
  lineStart = lineStart == String::npos || start == 0 ? 0 : lineStart + 1;
  FObjectColumn = static_cast<int32_t>(start - lineStart);
  // The first break from the object onwards decides for the whole output; an object without one is
  // written with CR LF.
  size_t br = input.find_first_of(u"\r\n", start);
  if (br == String::npos)
    FLineBreak = u"\r\n";
  else if (input[br] == u'\r')
    FLineBreak = br + 1 < input.size() && input[br + 1] == u'\n' ? u"\r\n" : u"\r";
  else
    FLineBreak = u"\n";
}

// Properties are recorded before the parse is known to succeed, so a failure clears them and
// MakeObject then returns an empty text.
void TFormParser::AfterParse(bool& result) {
  if (!result) ResetObject();
}

// Notes the position, lets the base parser match the rule, then cuts out the text between the two
// positions. One FStartPos is enough because no captured rule contains another: collection items
// use <prop_name> and <value>, not the captured <full_prop_name> and <prop_value>.
bool TFormParser::ParseNonTerminal(const String& name) {
  static const std::pair<const char16_t*, TCapture> kCaptures[] = {
      {u"<obj_name>", cpObjName},        {u"<obj_type>", cpObjType},     {u"<full_prop_name>", cpPropName},
      {u"<prop_value>", cpPropValue},    {u"<keyword>", cpKeyword},
  };
  TFormParseState& st = FormState();
  TCapture capture = cpNone;
  for (auto [rule, kind] : kCaptures)
    if (name == rule) capture = kind;
  const bool nested = name == kNestedObjRule;
  const String& input = InputStr();

  if (capture != cpNone) st.FStartPos = st.CurPos();
  // Only the outermost nested object is recorded; deeper ones are part of its text. Its start
  // moves back over the spaces before the keyword, so that the copied first line keeps its
  // indentation.
  if (nested && st.FNestedObject++ == 0) {
    int32_t pos = st.CurPos();
    while (pos > 1 && input[static_cast<size_t>(pos) - 2] == u' ') --pos;
    st.FObjectPos = pos;
  }
  bool ok = TLL1Parser::ParseNonTerminal(name);
  if (capture != cpNone && ok) {
    RTL_ASSERT(st.FStartPos != 0, kUnit);
    Captured(capture, input.substr(static_cast<size_t>(st.FStartPos) - 1, static_cast<size_t>(st.CurPos() - st.FStartPos)));
    // Cleared only after Captured, which still reads it to find the value in the input.
    st.FStartPos = 0;
  }
  if (nested) {
    --st.FNestedObject;
    if (ok && st.FNestedObject == 0) {
      size_t first = static_cast<size_t>(st.FObjectPos) - 1;
      // The rule also takes the blanks after "end"; they are cut off here because MakeObject adds
      // its own line break.
      size_t end = static_cast<size_t>(st.CurPos()) - 1;
      while (end > first && IsDelim(input[end - 1])) --end;
      String text = input.substr(first, end - first);
      if (FNestedObjects.IndexOf(text) < 0) FNestedObjects.Add(text);
      st.FObjectPos = 0;
      ++st.FObjectCount;
    }
  }
  return ok;
}

// Header texts and values count only outside nested objects, otherwise an inner object would
// overwrite the outer one's name and class. A property name is held until its value arrives and is
// then cleared at any depth.
void TFormParser::Captured(TCapture capture, const String& text) {
  TFormParseState& st = FormState();
  const bool topLevel = st.FNestedObject == 0;
  switch (capture) {
    case cpObjName:
      if (topLevel) st.FName = text;
      break;
    case cpObjType:
      if (topLevel) st.FTypeName = text;
      break;
    case cpKeyword:
      if (topLevel) st.FObjKeyWord = text;
      break;
    case cpPropName:
      st.FCurPropName = text;
      break;
    case cpPropValue:
      if (st.FCurPropName.empty()) break;
      if (topLevel) {
        // A joined string ("'a' + 'b'") may take the blanks after the "=" into the value:
        // they are not part of it. Whether a line break stands between the "=" and the
        // value is kept for MakeObject.
        const String& input = InputStr();
        size_t first = 0;
        while (first < text.size() && IsDelim(text[first])) ++first;
        // Index of the value's first real character in the input. From there the loop walks back
        // over the blanks to the "=" and notes any line break on the way.
        size_t i = static_cast<size_t>(st.FStartPos) - 1 + first;
        FValueOnNextLine = false;
        while (i > 0 && IsDelim(input[i - 1])) FValueOnNextLine |= input[--i] == u'\n' || input[i] == u'\r';
        FCurPropValue = text.substr(first);
        const String propName = st.FCurPropName;
        ProcessProperty(propName, FCurPropValue);
        FCurPropValue.clear();
      }
      st.FCurPropName.clear();
      break;
    case cpNone:
      break;
  }
}

// The empty first line makes MakeObject break the line right after the "=". A replaced value
// differs from FCurPropValue and starts on the same line. Ownership of the line list passes to
// FProps.
void TFormParser::RecordProperty(const String& propName, const String& value) {
  auto lines = std::make_unique<TStringList>();
  // A value kept as it was stays on the line after its "=" when it stood there.
  if (FValueOnNextLine && value == FCurPropValue) lines->Add(String());
  SplitLines(value, *lines);
  FProps.AddObject(propName, lines.release());
  ++FormState().FPropCount;
}

// Only a definite "not published" drops a property; without a registry, or for an unregistered
// class, it stays. For Font.Name the question is about Font.
bool TFormParser::NewClassHasProperty(const String& propName) const {
  if (!FFindClassProperty) return true;
  String base = propName.substr(0, propName.find(u'.'));
  return FFindClassProperty(FNewClassName, base) != TClassPropertyAnswer::cpNotPublished;
}

// The first item whose text before its first "=" matches Name decides, even if its value is empty.
// 'SERVER NAME=main' gives 'main' in apostrophes, ready to be recorded, with #codes kept as codes.
String TFormParser::DatabaseParam(const String& propValue, const String& name) {
  std::vector<TFormString> items;
  if (!DecodeFormStringList(propValue, items)) {
    // Not a list of form strings: the lines between the parentheses, each without its
    // first and last character.
    items.clear();
    String inner = propValue.size() >= 2 ? propValue.substr(1, propValue.size() - 2) : String();
    TStringList lines;
    SplitLines(inner, lines);
    for (int i = 0; i < lines.Count(); ++i) {
      String line = Trim(lines[i]);
      line = line.size() >= 2 ? line.substr(1, line.size() - 2) : String();
      TFormString item;
      for (char16_t c : line) item.push_back({c, false});
      items.push_back(std::move(item));
    }
  }
  for (const TFormString& item : items) {
    size_t eq = 0;
    while (eq < item.size() && item[eq].Ch != u'=') ++eq;
    if (eq == item.size()) continue;
    if (!SameText(FormStringText(TFormString(item.begin(), item.begin() + static_cast<ptrdiff_t>(eq))), name)) continue;
    TFormString value(item.begin() + static_cast<ptrdiff_t>(eq) + 1, item.end());
    return value.empty() ? String() : EncodeFormString(value);
  }
  return String();
}

// Special cases come first and return, so renamed properties are recorded without asking the class
// registry. TypeName is the class read from the input, not the new one.
void TFormParser::ProcessProperty(const String& propName, const String& propValue) {
  const String& cls = TypeName();
  if (propName == u"DatabaseName") {
    if (cls == u"TDatabase" || !OnGetPropertyValue) return;
    TFormString alias;
    String oldValue = DecodeFormString(propValue, alias) ? FormStringText(alias)
                      : propValue.size() >= 2          ? propValue.substr(1, propValue.size() - 2)
                                                       : String();
    // The callback gets the bare text, but its answer is recorded unchanged, so it must already be
    // in form syntax. An empty answer drops the property.
    String value = OnGetPropertyValue(propName, oldValue);
    if (!value.empty()) RecordProperty(u"Connection", value);
    return;
  }
  if (propName == u"Params.Strings" && cls == u"TDatabase") {
    static const std::pair<const char16_t*, const char16_t*> kParams[] = {
        {u"USER NAME", u"Username"}, {u"PASSWORD", u"Password"}, {u"SERVER NAME", u"Server"}};
    // One list becomes up to three properties, in table order; absent or empty parameters add
    // none, and other entries are not carried over.
    for (auto [param, prop] : kParams) {
      String value = DatabaseParam(propValue, param);
      if (!value.empty()) RecordProperty(prop, value);
    }
    return;
  }
  if (propName == u"DataSource" && cls == u"TQuery") {
    if (!propValue.empty()) RecordProperty(u"MasterSource", propValue);
    return;
  }
  if (propName == u"ParamData" &&
      (cls == u"TQuery" || cls == u"TStoredProc" || cls == u"TwwQuery" || cls == u"TwwStoredProc")) {
    if (!propValue.empty()) RecordProperty(propName, propValue);
    return;
  }
  if (propName == u"IndexDefs") return;
  // Non-visual components store their designer position as Left and Top without publishing them,
  // so the registry check alone would lose it.
  if (NewClassHasProperty(propName) || propName == u"Left" || propName == u"Top") RecordProperty(propName, propValue);
}

String TFormParser::MakeObject(int level) {
  const TFormParseState& st = FormState();
  if (st.FObjKeyWord.empty() || st.FName.empty()) return String();
  const String indent(static_cast<size_t>(level * kIndentStep), u' ');
  const String& br = FLineBreak;
  String out = indent + st.FObjKeyWord + u" " + st.FName + u": " + (FNewClassName.empty() ? st.FTypeName : FNewClassName) + br;
  // Further lines of a value keep their depth below the object, not the input's column.
  const size_t strip = static_cast<size_t>(FObjectColumn + kContinuationIndent);
  const String continuation = indent + String(kContinuationIndent, u' ');
  for (int i = 0; i < FProps.Count(); ++i) {
    const TStringList& lines = *static_cast<TStringList*>(FProps.Objects(i));
    out += indent + String(kPropertyIndent, u' ') + FProps[i] + u" = ";
    bool inQuote = false;
    for (int j = 0; j < lines.Count(); ++j) {
      String line = lines[j];
      if (j > 0) {
        out += br;
        // A line that starts inside a quoted text is that text: it stays as it is.
        if (!inQuote) {
          size_t n = 0;
          while (n < strip && n < line.size() && line[n] == u' ') ++n;
          line.erase(0, n);
          out += continuation;
        }
      }
      // A doubled apostrophe flips the flag twice and so leaves it unchanged; the flag carries
      // over to the value's next line.
      for (char16_t c : line)
        if (c == u'\'') inQuote = !inQuote;
      out += line;
    }
    out += br;
  }
  // Nested objects follow all properties and bring their own indentation from the input, so Level
  // does not shift them.
  for (int i = 0; i < FNestedObjects.Count(); ++i) out += FNestedObjects[i] + br;
  out += indent + u"end" + br;
  return out;
}
