#include "migwizard/LL1Parser.h"

#include <pthread.h>

#include <algorithm>

namespace {

constexpr const char16_t* kUnit = u"Common/Source/MigWizard/LL1Parser";
constexpr char16_t kInvalidRule[] = u"Cannot add rule. Invalid rule format.";
constexpr char16_t kTooDeep[] = u"The text is nested too deeply to parse.";
// Stack a parse may take before it gives up (the recursion follows the input's nesting):
// at most this, and never more than half of what the thread has left.
constexpr ptrdiff_t kParseStackBudget = 2 * 1024 * 1024;

ptrdiff_t StackBudget(const char* here) {
  ptrdiff_t budget = kParseStackBudget;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && here > static_cast<const char*>(low))
      budget = std::min(budget, (here - static_cast<const char*>(low)) / 2);
    pthread_attr_destroy(&attr);
  }
  return budget;
}
constexpr char16_t kMaxCharCode = 0xFFFF;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Where the reference that opens at Pos (a "<") ends: the index of its ">", or npos when
// this "<" is a literal: the last character, followed by "<" or ">", or with no ">"
// before the next "<" or the end.
size_t ReferenceEnd(const String& text, size_t pos) {
  if (pos + 1 >= text.size() || text[pos + 1] == u'<' || text[pos + 1] == u'>') return String::npos;
  size_t close = text.find(u'>', pos + 1);
  size_t next = text.find(u'<', pos + 1);
  if (close == String::npos || (next != String::npos && next < close)) return String::npos;
  return close;
}

enum TStartKind { skLiteral, skCharClass, skNonTerminal, skEmpty };

TStartKind StartKind(const String& text) {
  if (text.empty()) return skEmpty;
  if (text[0] != u'<' || ReferenceEnd(text, 0) == String::npos) return skLiteral;
  return text.size() > 1 && text[1] == u'*' ? skCharClass : skNonTerminal;
}

// Every text Alt gives when each occurrence of Name (one at a time, first occurrence
// first) is replaced by each of Replacements, in order of production.
void Expand(const String& alt, const String& name, const std::vector<String>& replacements, std::vector<String>& out) {
  // Occurrences are found without regard to case; the text around them stays as written.
  const String lower = LowerCase(alt), key = LowerCase(name);
  std::vector<size_t> parts;
  for (size_t at = lower.find(key); at != String::npos; at = lower.find(key, at + key.size())) parts.push_back(at);
  if (parts.empty()) {
    out.push_back(alt);
    return;
  }
  // An odometer over the occurrences, the first one turning slowest.
  std::vector<size_t> choice(parts.size(), 0);
  for (;;) {
    String text;
    size_t from = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      text.append(alt, from, parts[i] - from);
      text += replacements[choice[i]];
      from = parts[i] + key.size();
    }
    text.append(alt, from);
    out.push_back(std::move(text));
    size_t i = parts.size();
    while (i > 0 && ++choice[i - 1] == replacements.size()) choice[--i] = 0;
    if (i == 0) return;
  }
}

}  // namespace

void TParseState::Assign(const TPersistent* source) {
  auto* state = dynamic_cast<const TParseState*>(source);
  if (!state) AssignError(source);
  FCurPos = state->FCurPos;
}

TLL1Parser::TLL1Parser(TParseStateClass parseStateClass)
    : FGrammSL(true), FParseStateClass(parseStateClass) {
  FGrammSL.SetSorted(true);
  FState = FParseStateClass(this);
}

TLL1Parser::~TLL1Parser() { ClearRules(); }

TStringList& TLL1Parser::Alternatives(int rule) const { return *static_cast<TStringList*>(FGrammSL.Objects(rule)); }

void TLL1Parser::AddRule(const String& rule) {
  RTL_ASSERT(!FRulesPrepared, kUnit);
  if (rule.size() <= 1) return;
  const String text = LowerCase(rule);
  size_t close = text.find(u'>', 1);
  if (close == String::npos || close + 1 >= text.size()) throw EGrammarError(kInvalidRule);
  String name = text.substr(0, close + 1);
  int index;
  if (!FGrammSL.Find(name, index)) index = FGrammSL.AddObject(name, new TStringList());
  TStringList& alts = Alternatives(index);

  String alt;
  size_t i = close + 2;  // the separator after the name is skipped unread
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'|') {
      alts.Add(alt);
      alt.clear();
      if (++i == text.size()) alts.Add(String());
      continue;
    }
    if (c == u'\\') {
      if (++i == text.size()) throw EGrammarError(kInvalidRule);
      if (IsDigit(text[i])) {
        uint32_t code = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
          code = code * 10 + (text[i] - u'0');
          if (code > kMaxCharCode) throw EGrammarError(kInvalidRule);
        }
        alt += static_cast<char16_t>(code);
        if (i == text.size()) alts.Add(alt);
        continue;
      }
      c = text[i];
    }
    alt += c;
    if (++i == text.size()) alts.Add(alt);
  }
}

void TLL1Parser::ClearRules() {
  FGrammSL.Clear();
  FCompiled.clear();
}

void TLL1Parser::PrepareRules() {
  InlineNullableRules();
  OrderAlternatives();
  CompileRules();
  FRulesPrepared = true;
}

void TLL1Parser::InlineNullableRules() {
  for (int r = 0; r < FGrammSL.Count(); ++r) {
    TStringList& own = Alternatives(r);
    if (own.IndexOf(String()) < 0) continue;
    const String name = FGrammSL[r];
    std::vector<String> replacements;
    for (int a = 0; a < own.Count(); ++a) replacements.push_back(own[a]);
    // Every other rule first, then the rule itself.
    for (int step = 0; step <= FGrammSL.Count(); ++step) {
      int target = step < FGrammSL.Count() ? step : r;
      if (step == r) continue;
      TStringList& alts = Alternatives(target);
      std::vector<String> produced;
      for (int a = 0; a < alts.Count(); ++a) Expand(alts[a], name, replacements, produced);
      alts.Clear();
      for (const String& text : produced)
        if (alts.IndexOf(text) < 0) alts.Add(text);  // the list compares without regard to case
    }
    for (int a = own.Count() - 1; a >= 0; --a)
      if (own[a].empty()) own.Delete(a);
  }
}

void TLL1Parser::OrderAlternatives() {
  for (int r = 0; r < FGrammSL.Count(); ++r) {
    TStringList& alts = Alternatives(r);
    std::vector<String> texts;
    for (int a = 0; a < alts.Count(); ++a) texts.push_back(alts[a]);
    std::stable_sort(texts.begin(), texts.end(), [](const String& x, const String& y) {
      TStartKind kx = StartKind(x), ky = StartKind(y);
      if (kx != ky) return kx < ky;
      return CompareText(x, y) > 0;
    });
    alts.Clear();
    for (const String& text : texts) alts.Add(text);
  }
}

std::vector<TLL1Parser::TElement> TLL1Parser::CompileAlternative(const String& text) const {
  std::vector<TElement> elements;
  for (size_t i = 0; i < text.size();) {
    size_t close = text[i] == u'<' ? ReferenceEnd(text, i) : String::npos;
    if (close == String::npos) {
      elements.push_back({TElement::ekLiteral, text[i], String()});
      ++i;
      continue;
    }
    String name = text.substr(i, close - i + 1);
    auto kind = name[1] == u'*' ? TElement::ekCharClass : TElement::ekNonTerminal;
    elements.push_back({kind, 0, std::move(name)});
    i = close + 1;
  }
  return elements;
}

void TLL1Parser::CompileRules() {
  FCompiled.clear();
  for (int r = 0; r < FGrammSL.Count(); ++r) {
    TStringList& alts = Alternatives(r);
    std::vector<TAlternative> compiled(static_cast<size_t>(alts.Count()));
    for (int a = 0; a < alts.Count(); ++a) compiled[static_cast<size_t>(a)].Elements = CompileAlternative(alts[a]);
    for (size_t a = 0; a + 1 < compiled.size(); ++a) {
      const auto& x = compiled[a].Elements;
      const auto& y = compiled[a + 1].Elements;
      size_t n = 0;
      while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
      compiled[a].SharedWithNext = n;
    }
    FCompiled.emplace(FGrammSL[r], std::move(compiled));
  }
}

std::unique_ptr<TParseState> TLL1Parser::Snapshot() {
  std::unique_ptr<TParseState> state;
  if (FSpareStates.empty()) {
    state = FParseStateClass(this);
  } else {
    state = std::move(FSpareStates.back());
    FSpareStates.pop_back();
  }
  state->Assign(FState.get());
  return state;
}

void TLL1Parser::Recycle(std::unique_ptr<TParseState> state) {
  if (state) FSpareStates.push_back(std::move(state));
}

bool TLL1Parser::ParseString(const String& inpStr, const String& startRule, int32_t& pos) {
  if (!FRulesPrepared) PrepareRules();
  FInputStr = inpStr;
  FInputStrLower = LowerCase(inpStr);
  FState->SetCurPos(pos);
  FErrorPos = pos;
  FErrorStr.clear();
  // A start before the text or past its end matches nothing.
  if (pos < 1 || static_cast<size_t>(pos) > FInputStr.size() + 1) return false;
  FStackBase = static_cast<const char*>(__builtin_frame_address(0));
  FStackBudget = StackBudget(FStackBase);
  FTooDeep = false;
  BeforeParse();
  bool result = ParseNonTerminal(LowerCase(startRule));
  if (FTooDeep) {
    result = false;
    FErrorStr = kTooDeep;
  }
  AfterParse(result);
  if (result) {
    FErrorPos = -1;
    FErrorStr.clear();
    pos = FState->CurPos();
  }
  FStackBase = nullptr;
  return result;
}

bool TLL1Parser::StackExhausted() {
  if (!FTooDeep && FStackBase) {
    auto* here = static_cast<const char*>(__builtin_frame_address(0));
    FTooDeep = FStackBase - here > FStackBudget;
  }
  return FTooDeep;
}

bool TLL1Parser::MatchElement(const TElement& element) {
  switch (element.Kind) {
    case TElement::ekLiteral: {
      int32_t pos = FState->CurPos();
      if (pos < 1 || static_cast<size_t>(pos) > FInputStrLower.size() || FInputStrLower[pos - 1] != element.Ch)
        return false;
      FState->SetCurPos(pos + 1);
      return true;
    }
    case TElement::ekNonTerminal:
      return ParseNonTerminal(element.Name);
    case TElement::ekCharClass:
      return ParseCharClass(element.Name);
  }
  AssertionFailure(kUnit, __LINE__);
}

// Alternatives are tried in order, each from the state before the rule. Two neighbours
// often begin alike ("<prop><properties>", then "<prop>"): the state after the shared
// elements is kept, so the next alternative goes on from there instead of matching them
// again, and one that would fail at an element the previous one failed at is skipped.
// Both give what trying it afresh would give (a match depends only on the state and the
// input) and keep the cost linear where nested rules would otherwise double it per level.
bool TLL1Parser::ParseNonTerminal(const String& name) {
  if (StackExhausted()) return false;
  auto found = FCompiled.find(name);
  if (found == FCompiled.end()) throw EGrammarError(u"Unknown nonterminal: " + name);
  const std::vector<TAlternative>& alts = found->second;

  // The snapshots go back to the spare states however the rule ends.
  struct THeld {
    TLL1Parser& Parser;
    std::unique_ptr<TParseState> State;
    ~THeld() { Parser.Recycle(std::move(State)); }
  };
  THeld start{*this, Snapshot()};
  THeld shared{*this, nullptr};  // the state after the first SharedAt elements of Ref
  size_t sharedAt = 0, ref = 0, refMatched = 0, common = 0;
  for (size_t a = 0; a < alts.size(); ++a) {
    const TAlternative& alt = alts[a];
    size_t from = 0;
    if (a > 0) {
      common = a - 1 == ref ? alts[ref].SharedWithNext : std::min(common, alts[a - 1].SharedWithNext);
      if (common > refMatched) continue;  // fails where Ref failed
      // Restoring the later state straight away keeps what the shared elements recorded.
      if (shared.State && sharedAt == common) {
        FState->Assign(shared.State.get());
        from = common;
      } else {
        FState->Assign(start.State.get());
        Recycle(std::move(shared.State));
      }
      ref = a;
    }
    size_t e = from;
    for (; e < alt.Elements.size(); ++e) {
      if (e == alt.SharedWithNext && e > from) {
        Recycle(std::move(shared.State));
        shared.State = Snapshot();
        sharedAt = e;
      }
      if (!MatchElement(alt.Elements[e])) break;
    }
    if (e == alt.Elements.size()) return true;
    refMatched = e;
    if (FTooDeep) break;
  }
  FState->Assign(start.State.get());
  return false;
}

bool TLL1Parser::ParseCharClass(const String& className) {
  auto cached = FClassCache.find(className);
  if (cached == FClassCache.end()) {
    TCharClass entry;
    GetCharClassSet(className, entry.Set, entry.Single);
    cached = FClassCache.emplace(className, entry).first;
  }
  const TCharClass& cls = cached->second;
  int32_t pos = FState->CurPos();
  if (pos < 1) return false;
  size_t i = static_cast<size_t>(pos) - 1;
  size_t end = i;
  while (end < FInputStr.size() && cls.Set.Contains(FInputStr[end])) {
    ++end;
    if (cls.Single) break;
  }
  if (end == i) return false;
  FState->SetCurPos(static_cast<int32_t>(end) + 1);
  return true;
}

void TLL1Parser::GetCharClassSet(const String& className, TCharClassSet& set, bool& single) {
  auto range = [&set](char16_t from, char16_t to) {
    for (char16_t c = from; c <= to; ++c) set.Chars.set(c);
  };
  set = TCharClassSet();
  single = true;
  if (className == u"<*char>") {
    range(u'A', u'Z');
    range(u'a', u'z');
    set.Chars.set(u'_');
  } else if (className == u"<*digit>" || className == u"<*digits>") {
    range(u'0', u'9');
    single = className == u"<*digit>";
  } else if (className == u"<*hexs>") {
    range(u'0', u'9');
    range(u'A', u'F');
    range(u'a', u'f');
    single = false;
  } else if (className == u"<*chars_or_digits>") {
    range(u'0', u'9');
    range(u'A', u'Z');
    range(u'a', u'z');
    set.Chars.set(u'_');
    single = false;
  } else if (className == u"<*symbol>" || className == u"<*symbols>") {
    // Every character but the apostrophe (and NUL): text of any script, not only the
    // 8-bit range, so that quoted text in CJK or with a euro sign still parses.
    range(1, 255);
    set.Chars.reset(u'\'');
    set.Wide = true;
    single = className == u"<*symbol>";
  } else {
    AssertionFailure(kUnit, __LINE__);
  }
}
