// A small grammar-driven recogniser. Rules are added as texts ("<name>-alt1|alt2|..."); on
// the first parse the grammar is prepared once (rules that can match nothing are inlined
// into their users, each rule's alternatives are ordered) and parsing then runs top-down
// with ordered choice: a rule's alternatives are tried in order, each from a snapshot of
// the parse state, and the first that matches completely wins. Literal text matches
// without regard to case; character classes ("<*digits>") match the text as written.
// Descendants hook semantic actions into ParseNonTerminal and extend the parse state.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "rtl/RtlComponent.h"
#include "rtl/RtlStrings.h"

RTL_EXCEPTION(EGrammarError, Exception);

class TLL1Parser;

// The state a parse carries and snapshots: the 1-based position in the input.
// Descendants add fields; Assign copies them from another state of the same parser.
class TParseState : public TPersistent {
 public:
  explicit TParseState(TLL1Parser* parser) : FParser(parser) {}

  // Copies CurPos from another TParseState (EConvertError for any other class).
  void Assign(const TPersistent* source) override;

  TLL1Parser* Parser() const { return FParser; }
  int32_t CurPos() const { return FCurPos; }
  void SetCurPos(int32_t value) { FCurPos = value; }

 protected:
  TLL1Parser* FParser;
  int32_t FCurPos = 1;
};

// The class of the states a parser makes: creates one for the parser.
using TParseStateClass = std::unique_ptr<TParseState> (*)(TLL1Parser* parser);
template <class T>
std::unique_ptr<TParseState> CreateParseState(TLL1Parser* parser) {
  return std::make_unique<T>(parser);
}

// A character class: a set of 8-bit characters; Wide adds every character above 255.
struct TCharClassSet {
  std::bitset<256> Chars;
  bool Wide = false;
  bool Contains(char16_t c) const { return c < Chars.size() ? Chars.test(c) : Wide; }
};

class TLL1Parser : public TObject {
 public:
  explicit TLL1Parser(TParseStateClass parseStateClass = CreateParseState<TParseState>);
  TLL1Parser(const TLL1Parser&) = delete;
  TLL1Parser& operator=(const TLL1Parser&) = delete;
  ~TLL1Parser() override;

  // Adds one rule; only before the first parse. A name that exists already receives the
  // alternatives. EGrammarError "Cannot add rule. Invalid rule format." for a rule whose
  // name has no closing ">" before its last character or that ends in "\".
  void AddRule(const String& rule);
  void ClearRules();

  // Parses InpStr from the 1-based Pos with StartRule. True when the rule matched (it
  // need not reach the end); Pos is then after the matched text and ErrorPos -1. False
  // leaves Pos, sets ErrorPos to it and restores the state from before the rule. Input
  // nested too deeply for the parser's stack fails the same way, with ErrorStr saying so.
  bool ParseString(const String& inpStr, const String& startRule, int32_t& pos);

  // The set of a class and whether it matches one character (Single) or a run.
  virtual void GetCharClassSet(const String& className, TCharClassSet& set, bool& single);
  // Matches the rule Name (EGrammarError "Unknown nonterminal: <name>" for a rule never
  // added) / the character class ClassName at CurPos, advancing CurPos on success.
  virtual bool ParseNonTerminal(const String& name);
  virtual bool ParseCharClass(const String& className);
  // Called around each parse; the base does nothing.
  virtual void BeforeParse() {}
  virtual void AfterParse(bool& result) { (void)result; }

  int32_t ErrorPos() const { return FErrorPos; }
  void SetErrorPos(int32_t value) { FErrorPos = value; }
  const String& ErrorStr() const { return FErrorStr; }
  void SetErrorStr(const String& value) { FErrorStr = value; }

  TParseState& State() const { return *FState; }
  const String& InputStr() const { return FInputStr; }
  // The rules: sorted names, each with its list of alternatives (prepared after the
  // first parse).
  const TStringList& Rules() const { return FGrammSL; }
  bool RulesPrepared() const { return FRulesPrepared; }

 protected:
  // A state of the parser's class holding a copy of the current one; Recycle takes it
  // back for the next snapshot.
  std::unique_ptr<TParseState> Snapshot();
  void Recycle(std::unique_ptr<TParseState> state);

 private:
  struct TElement {
    enum TKind : uint8_t { ekLiteral, ekNonTerminal, ekCharClass } Kind;
    char16_t Ch;  // ekLiteral
    String Name;  // the reference with its angle brackets
    bool operator==(const TElement& other) const {
      return Kind == other.Kind && Ch == other.Ch && Name == other.Name;
    }
  };
  struct TAlternative {
    std::vector<TElement> Elements;
    size_t SharedWithNext = 0;  // leading elements equal to those of the next alternative
  };
  struct TCharClass {
    TCharClassSet Set;
    bool Single;
  };

  TStringList& Alternatives(int rule) const;
  void PrepareRules();
  void InlineNullableRules();
  void OrderAlternatives();
  void CompileRules();
  std::vector<TElement> CompileAlternative(const String& text) const;
  bool MatchElement(const TElement& element);
  bool StackExhausted();

  TStringList FGrammSL;
  std::unique_ptr<TParseState> FState;
  TParseStateClass FParseStateClass;
  int32_t FErrorPos = -1;
  String FErrorStr;
  bool FRulesPrepared = false;
  String FInputStr;
  String FInputStrLower;

  std::unordered_map<String, std::vector<TAlternative>> FCompiled;
  std::unordered_map<String, TCharClass> FClassCache;
  std::vector<std::unique_ptr<TParseState>> FSpareStates;
  const char* FStackBase = nullptr;  // frame of the running ParseString
  ptrdiff_t FStackBudget = 0;        // stack it may take below that frame
  bool FTooDeep = false;
};
