/*
 * Tests a parser that is driven by grammar rules given as text, such as "<s>-a|ab". AddRule
 * collects the rules; the first ParseString prepares them by inlining the rules that can be empty
 * and sorting the alternatives, and then matches by ordered choice from a 1-based position. Early
 * tests pin down single features through the helpers Alternatives and Parse, followed by a state
 * class that takes part in backtracking and by input nested too deeply for the stack. The last
 * part generates random grammars and compares the parser with a slow, simple recogniser.
 */
#include "migwizard/LL1Parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

namespace {

// Answers the alternatives in their stored order. Before the first parse that is the order in
// which they were added; afterwards it is the prepared one. An unknown rule gives an empty list,
// just as a rule without alternatives would.
std::vector<String> Alternatives(const TLL1Parser& parser, const String& rule) {
  int index;
  if (!parser.Rules().Find(rule, index)) return {};
  auto* alts = static_cast<TStringList*>(parser.Rules().Objects(index));
  std::vector<String> out;
  for (int i = 0; i < alts->Count(); ++i) out.push_back(alts->Strings(i));
  return out;
}

// Parses Input from Pos with the rules; answers the end position, or nothing.
std::optional<int32_t> Parse(TLL1Parser& parser, const String& input, const String& start = u"<s>", int32_t pos = 1) {
  int32_t at = pos;
  // A failure has to leave no trace: the caller's position, the error position and the state all
  // stand at the start, not at the furthest character reached.
  if (!parser.ParseString(input, start, at)) {
    EXPECT_EQ(at, pos);
    EXPECT_EQ(parser.ErrorPos(), pos);
    EXPECT_EQ(parser.State().CurPos(), pos);
    return std::nullopt;
  }
  EXPECT_EQ(parser.ErrorPos(), -1);
  return at;
}

// Ordered choice takes the first alternative that fits. Were "a" tried first, "ab" would end at 2;
// with "ab" sorted ahead of its prefix it ends at 3.
TEST(TLL1Parser, AlternativesAreOrderedLongerLiteralFirst) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-a|ab");
  EXPECT_EQ(Parse(parser, u"ab"), 3);
  EXPECT_EQ(Alternatives(parser, u"<s>"), (std::vector<String>{u"ab", u"a"}));
}

// <x> may be empty, so <y> receives one copy of its alternative for each choice of <x>: "ab" and
// "a<*digits>b". After that <x> itself no longer holds the empty alternative.
TEST(TLL1Parser, NullableRulesAreInlinedIntoTheirUsers) {
  TLL1Parser parser;
  parser.AddRule(u"<x>-<*digits>|");
  parser.AddRule(u"<y>-a<x>b");
  EXPECT_EQ(Parse(parser, u"ab", u"<y>"), 3);
  EXPECT_EQ(Parse(parser, u"a123b", u"<y>"), 6);
  EXPECT_EQ(Alternatives(parser, u"<y>"), (std::vector<String>{u"ab", u"a<*digits>b"}));
  EXPECT_EQ(Alternatives(parser, u"<x>"), (std::vector<String>{u"<*digits>"}));
}

// A backslash before digits gives a decimal character code, so \60\62 is "<>"; before another
// character it makes that character literal. A "<" that does not open a complete name is literal
// too: "<<t>" is a "<" followed by the rule <t>, and "a<b" is three plain characters.
TEST(TLL1Parser, EscapesAndLiteralAngleBrackets) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-\\60\\62|<<t>|a<b|\\||x\\y");
  parser.AddRule(u"<t>-z");
  parser.AddRule(u"<e>-x\\62");
  for (auto [input, end] : std::vector<std::pair<String, int32_t>>{
           {u"<>", 3}, {u"<z", 3}, {u"a<b", 4}, {u"|", 2}, {u"xy", 3}}) {
    SCOPED_TRACE(StringToUtf8(input));
    EXPECT_EQ(Parse(parser, input), end);
  }
  EXPECT_EQ(Parse(parser, u"x>", u"<e>"), 3);
}

// The letters of a literal match in either case, whereas a class accepts exactly its own
// characters. Repeating classes stop at the first character outside the class, so "0aF9g" ends at
// 5, on the "g".
TEST(TLL1Parser, LiteralsIgnoreCaseClassesDoNot) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-Object <*char>");
  parser.AddRule(u"<h>-<*hexs>");
  parser.AddRule(u"<u>-<*chars_or_digits>");
  EXPECT_EQ(Parse(parser, u"OBJECT Q"), 9);
  EXPECT_EQ(Parse(parser, u"object q"), 9);
  EXPECT_EQ(Parse(parser, u"object 1"), std::nullopt);
  EXPECT_EQ(Parse(parser, u"0aF9g", u"<h>"), 5);
  EXPECT_EQ(Parse(parser, u"a_Z9-", u"<u>"), 5);
  EXPECT_EQ(Parse(parser, u"\u00e9", u"<u>"), std::nullopt);
}

TEST(TLL1Parser, SymbolsTakeEverythingButTheApostrophe) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-'<*symbols>'");
  parser.AddRule(u"<one>-<*symbol>");
  // Each of these characters takes one position, line end included. The closing apostrophe is the
  // 13th, so the parse ends at 14, before the "x".
  EXPECT_EQ(Parse(parser, u"'caf\u00e9 \u20ac \u5b8b\u4f53\r\n'x"), 14);
  // The class stops at the first apostrophe, so a doubled one is not understood here and the match
  // ends after 'it'.
  EXPECT_EQ(Parse(parser, u"'it''s'"), 5);
  EXPECT_EQ(Parse(parser, u"\u5b8b", u"<one>"), 2);
  EXPECT_EQ(Parse(parser, u"'", u"<one>"), std::nullopt);
}

// A match need not reach the end of the input; the caller learns from the position how far it
// went.
TEST(TLL1Parser, PrefixMatchSucceedsAndStartPositionCounts) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-<*digits>");
  EXPECT_EQ(Parse(parser, u"123abc"), 4);
  EXPECT_EQ(Parse(parser, u"ab123c", u"<s>", 3), 6);
  // Position 3 is just past the end of "ab". It is a valid start, but the class needs at least one
  // digit.
  EXPECT_EQ(Parse(parser, u"ab", u"<s>", 3), std::nullopt);
  EXPECT_EQ(Parse(parser, u"ab", u"<S>", 1), std::nullopt);
  // For two characters, 1 to 3 are valid starts. Others give an ordinary failure, without an
  // exception, and the position keeps the value passed in.
  for (int32_t outside : {0, -5, 4, 1000}) EXPECT_EQ(Parse(parser, u"12", u"<s>", outside), std::nullopt);
}

// One character after the rule name is skipped whatever it is. In "<a>x|y" the x is therefore lost
// and the first alternative is empty. No parse has run yet, so empty alternatives are still listed
// in the order they were written.
TEST(TLL1Parser, SeparatorIsSkippedUnread) {
  for (auto [rule, alts] : std::vector<std::pair<String, std::vector<String>>>{
           {u"<a>-b", {u"b"}}, {u"<a>+b", {u"b"}}, {u"<a>x|y", {u"", u"y"}}, {u"<a>-b|", {u"b", u""}}}) {
    TLL1Parser parser;
    parser.AddRule(rule);
    EXPECT_EQ(Alternatives(parser, u"<a>"), alts) << StringToUtf8(rule);
  }
  TLL1Parser parser;
  parser.AddRule(u"<a>-b");
  parser.AddRule(u"<A>-c");  // the same rule: it receives the alternative
  parser.AddRule(u"x");      // one character: ignored
  EXPECT_EQ(Alternatives(parser, u"<a>"), (std::vector<String>{u"b", u"c"}));
}

TEST(TLL1Parser, GrammarErrorsAndMisuse) {
  // In turn: a name that is not closed, a name with nothing after it, no name at all, a backslash
  // with nothing to escape, and a character code too large for 16 bits.
  for (const char16_t* rule : {u"<abc", u"<a>", u"abc", u"<a>-x\\", u"<a>-\\99999"}) {
    TLL1Parser parser;
    try {
      parser.AddRule(rule);
      ADD_FAILURE() << StringToUtf8(String(rule));
    } catch (const EGrammarError& e) {
      EXPECT_EQ(e.Message(), u"Cannot add rule. Invalid rule format.");
    }
  }
  TLL1Parser parser;
  // AddRule accepts names that are not defined yet, so rules may come in any order. A missing rule
  // shows only when parsing, as EGrammarError, and an unknown class as EAssertionFailed.
  parser.AddRule(u"<a>-x<b>");
  parser.AddRule(u"<c>-<*nothing>");
  int32_t pos = 1;
  try {
    parser.ParseString(u"xy", u"<a>", pos);
    ADD_FAILURE();
  } catch (const EGrammarError& e) {
    EXPECT_EQ(e.Message(), u"Unknown nonterminal: <b>");
  }
  pos = 1;
  try {
    parser.ParseString(u"x", u"<c>", pos);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Unit(), u"Common/Source/MigWizard/LL1Parser");
  }
  // The rules are closed once parsing has begun, even though both parses above ended in an
  // exception.
  EXPECT_THROW(parser.AddRule(u"<d>-e"), EAssertionFailed);
  // A state can be assigned from another parse state only.
  TStringList other;
  EXPECT_THROW(parser.State().Assign(&other), EConvertError);
}

// A descendant that extends the state: it counts the digit runs of the path that won,
// so a count from an abandoned alternative must be rolled back by the snapshot.
class TCountState : public TParseState {
 public:
  using TParseState::TParseState;
  // Taking and restoring a snapshot both go through Assign, so a field missing here would keep its
  // value from an abandoned alternative. The cast relies on the parser creating its states with
  // the factory for this same type.
  void Assign(const TPersistent* source) override {
    TParseState::Assign(source);
    Runs = static_cast<const TCountState*>(source)->Runs;
  }
  int Runs = 0;
};

class TCountingParser : public TLL1Parser {
 public:
  // The factory makes the working state and its snapshots the same derived type, which the casts
  // below and in Assign depend on.
  TCountingParser() : TLL1Parser(CreateParseState<TCountState>) {}
  bool ParseNonTerminal(const String& name) override {
    bool ok = TLL1Parser::ParseNonTerminal(name);
    // Counts after the rule has matched, while the enclosing alternative is still open, so that
    // the count is undone if that alternative fails later.
    if (ok && name == u"<n>") ++static_cast<TCountState&>(State()).Runs;
    ++Calls;
    return ok;
  }
  void AfterParse(bool& result) override { Finished = result; }
  int Calls = 0;
  bool Finished = false;
};

TEST(TLL1Parser, SnapshotsCarryTheDescendantsState) {
  TCountingParser parser;
  parser.AddRule(u"<s>-<n>,<n>;|<n>,<n>.|<n>");
  parser.AddRule(u"<n>-<*digits>");
  // The alternative ending in ";" is tried first and counts two runs before it fails at the ".";
  // the next one counts two again. Without the rollback the result would be 4.
  EXPECT_EQ(Parse(parser, u"1,2."), 5);
  EXPECT_EQ(static_cast<TCountState&>(parser.State()).Runs, 2);
  EXPECT_TRUE(parser.Finished);
  EXPECT_EQ(Parse(parser, u"7;"), 2);
  // The count continues from 2, since a new parse does not reset the descendant's field.
  EXPECT_EQ(static_cast<TCountState&>(parser.State()).Runs, 3);
}

// Nesting deeper than the parser's stack allows fails the parse cleanly.
TEST(TLL1Parser, DeepNestingFailsInsteadOfOverflowing) {
  TLL1Parser parser;
  parser.AddRule(u"<s>-(<s>)|x");
  // 500 levels make 1001 characters, a depth the parser has to manage.
  String moderate = String(500, u'(') + u"x" + String(500, u')');
  EXPECT_EQ(Parse(parser, moderate), static_cast<int32_t>(moderate.size()) + 1);
  String deep = String(2000000, u'(') + u"x" + String(2000000, u')');
  int32_t pos = 1;
  EXPECT_FALSE(parser.ParseString(deep, u"<s>", pos));
  EXPECT_EQ(parser.ErrorStr(), u"The text is nested too deeply to parse.");
  EXPECT_EQ(parser.State().CurPos(), 1);
  // The same parser must still work after the failure, so nothing of the abandoned recursion may
  // be left in its state.
  EXPECT_EQ(Parse(parser, moderate), static_cast<int32_t>(moderate.size()) + 1);
}

// A thread with a small stack gets the same clean failure.
TEST(TLL1Parser, DeepNestingOnASmallThreadStack) {
  struct TJob {
    String Text = String(200000, u'(') + u"x" + String(200000, u')');
    // Starts as true, so that false afterwards can only have been stored by the thread.
    bool Parsed = true;
    String Error;
  } job;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB for 200000 levels leaves little more than one byte per level, so the recursion cannot
  // fit and a limit meant for a larger stack would come too late.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<TJob*>(arg);
    TLL1Parser parser;
    parser.AddRule(u"<s>-(<s>)|x");
    int32_t pos = 1;
    j->Parsed = parser.ParseString(j->Text, u"<s>", pos);
    j->Error = parser.ErrorStr();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // job lives on this function's stack and is written by the thread, so its results may be read
  // only after the join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(job.Parsed);
  EXPECT_EQ(job.Error, u"The text is nested too deeply to parse.");
}

// ---------------------------------------------------------------------------------------
// The parser against a brute-force ordered-choice recogniser on random grammars. The
// recogniser prepares the grammar as the rules describe (inline nullable rules in name
// order, then order each rule's alternatives) with plain string work, and matches by
// reading each alternative's text afresh at every step, keeping no state but a position.

using TGrammar = std::map<String, std::vector<String>>;  // name -> alternatives

// Uses 0-based positions, unlike the parser. Prepare must run before Match, and the literals in
// Rules must be in lower case, because only the input is lowered when compared.
struct TReference {
  TGrammar Rules;

  // Finds the ">" that closes the name opened at p, or npos if the "<" there is a plain character:
  // at the end of the text, followed by "<" or ">", never closed, or with another "<" before the
  // ">". In "<<t>" position 0 gives npos and position 1 gives 3. The caller has checked that t[p]
  // is "<".
  static size_t RefEnd(const String& t, size_t p) {
    if (p + 1 >= t.size() || t[p + 1] == u'<' || t[p + 1] == u'>') return String::npos;
    size_t gt = t.find(u'>', p + 1), lt = t.find(u'<', p + 1);
    return gt == String::npos || (lt != String::npos && lt < gt) ? String::npos : gt;
  }
  // The rank used for sorting alternatives: 0 begins with a literal, 1 with a class, 2 with a
  // rule, 3 is empty.
  static int Kind(const String& t) {
    if (t.empty()) return 3;
    if (t[0] != u'<' || RefEnd(t, 0) == String::npos) return 0;
    return t[1] == u'*' ? 1 : 2;
  }

  // Goes through the rules in name order, and that order shows in the result. With <r0>-<r1> and
  // <r1>-a|, the turn of <r0> is already over when <r1> is inlined, so <r0> ends up with "a" and
  // an empty alternative that it keeps.
  void Prepare() {
    for (auto& [name, own] : Rules) {
      if (std::find(own.begin(), own.end(), String()) == own.end()) continue;
      // A copy, because the rule is the last target of its own substitution and is overwritten
      // there.
      const std::vector<String> subst = own;
      std::vector<String> order;
      for (auto& [other, alts] : Rules)
        if (other != name) order.push_back(other);
      order.push_back(name);
      for (const String& target : order) {
        std::vector<String> produced;
        for (const String& alt : Rules[target]) {
          // Mark every occurrence first, so that replacements never expand again.
          String marked;
          for (size_t i = 0; i < alt.size();)
            if (alt.compare(i, name.size(), name) == 0) {
              marked += u'\x01';
              i += name.size();
            } else {
              marked += alt[i++];
            }
          std::vector<String> texts{marked};
          // Each round replaces the first mark in every text by each alternative, until no mark is
          // left. For "<x><x>" with <x> being "1" or empty, the rounds give four texts: "11", "1",
          // "1" and an empty one; the duplicate is dropped below.
          for (;;) {
            std::vector<String> next;
            bool any = false;
            for (const String& t : texts) {
              size_t at = t.find(u'\x01');
              if (at == String::npos) {
                next.push_back(t);
                continue;
              }
              any = true;
              for (const String& s : subst) next.push_back(t.substr(0, at) + s + t.substr(at + 1));
            }
            texts = next;
            if (!any) break;
          }
          for (const String& t : texts)
            if (std::none_of(produced.begin(), produced.end(), [&](const String& p) { return SameText(p, t); }))
              produced.push_back(t);
        }
        Rules[target] = produced;
      }
      std::erase(own, String());
    }
    for (auto& [name, alts] : Rules)
      std::stable_sort(alts.begin(), alts.end(), [](const String& x, const String& y) {
        // Descending text order within a rank puts a longer literal before its own prefix, so "ab"
        // comes before "a".
        return Kind(x) != Kind(y) ? Kind(x) < Kind(y) : CompareText(x, y) > 0;
      });
  }

  // Where Alt, matched from its character I at input position P, ends; nothing on a mismatch.
  std::optional<size_t> MatchAlt(const String& alt, size_t i, const String& in, size_t p) const {
    if (i == alt.size()) return p;
    size_t close = alt[i] == u'<' ? RefEnd(alt, i) : String::npos;
    if (close == String::npos) {
      if (p >= in.size() || LowerCase(in.substr(p, 1))[0] != alt[i]) return std::nullopt;
      return MatchAlt(alt, i + 1, in, p + 1);
    }
    String ref = alt.substr(i, close - i + 1);
    // A rule reference yields one end position, and no other is tried if the rest fails. If <r1>
    // is "ab" or "a", then "<r1>b" does not match "ab": <r1> takes both characters and nothing is
    // left for the "b".
    std::optional<size_t> end = ref[1] == u'*' ? MatchClass(ref, in, p) : Match(ref, in, p);
    if (!end) return std::nullopt;
    return MatchAlt(alt, close + 1, in, *end);
  }
  static bool InClass(const String& cls, char16_t c) {
    bool digit = c >= u'0' && c <= u'9', letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (cls == u"<*digit>" || cls == u"<*digits>") return digit;
    if (cls == u"<*char>") return letter || c == u'_';
    if (cls == u"<*hexs>") return digit || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    return false;
  }
  static std::optional<size_t> MatchClass(const String& cls, const String& in, size_t p) {
    size_t e = p;
    // These two classes take one character; the others take as many as fit. None of them matches
    // an empty stretch.
    bool single = cls == u"<*digit>" || cls == u"<*char>";
    while (e < in.size() && InClass(cls, in[e]) && !(single && e > p)) ++e;
    if (e == p) return std::nullopt;
    return e;
  }
  // The first alternative that matches wins, even if a later one would reach further. There is no
  // guard against endless recursion, so the grammar itself must rule it out.
  std::optional<size_t> Match(const String& rule, const String& in, size_t p) const {
    for (const String& alt : Rules.at(rule))
      if (auto end = MatchAlt(alt, 0, in, p)) return end;
    return std::nullopt;
  }
};

// Random rules "<r0>".."<rN>": literals, classes and references, a reference to a rule
// at or before its own only after a literal, so that no rule can recurse without
// taking a character first. Each rule is written as text too, with escapes and capitals.
struct TRandomGrammar {
  // The same grammar twice: Rules holds the plain lower-case form for the recogniser, Texts the
  // escaped form with mixed case for AddRule.
  TGrammar Rules;
  std::vector<String> Texts;

  explicit TRandomGrammar(std::mt19937& rng) {
    // Takes the remainder directly, as the standard fixes the numbers of mt19937 but leaves the
    // results of its distributions to the library.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int count = 2 + pick(3);
    static const char16_t* kClasses[] = {u"<*digit>", u"<*digits>", u"<*char>", u"<*hexs>"};
    // There is no ">" among the literals, so a literal "<" cannot be mistaken for the start of a
    // name: a ">" further on belongs to a later "<".
    static const char16_t kLiterals[] = u"ab1<";
    for (int r = 0; r < count; ++r) {
      String name = u"<r" + IntToStr(r) + u">";
      String text = name + u"-";
      std::vector<String> alts;
      for (int a = 0, n = 1 + pick(3); a < n; ++a) {
        String alt, written;
        bool literalSeen = false;
        for (int e = 0, m = pick(5); e < m; ++e) {
          int kind = pick(3);
          if (kind == 0) {
            char16_t c = kLiterals[pick(4)];
            alt += c;
            // "<" is always escaped, since in the rule text it could open a name. "1" never is,
            // because a backslash before a digit starts a character code.
            written += c == u'<' || (c != u'1' && pick(4) == 0) ? String{u'\\', c} : String(1, pick(2) ? c : UpCase(c));
            literalSeen = true;
          } else if (kind == 1) {
            alt += kClasses[pick(4)];
            written += alt.substr(alt.rfind(u'<'));
          } else {
            // Before the first literal only later rules may be referenced, afterwards any rule.
            // The last rule has no later one, so the element is skipped there.
            int lowest = literalSeen ? 0 : r + 1;
            if (lowest >= count) continue;
            String ref = u"<r" + IntToStr(lowest + pick(count - lowest)) + u">";
            alt += ref;
            written += ref;
          }
        }
        // Duplicates are skipped before anything is written, which keeps the text and the list in
        // step.
        if (std::find(alts.begin(), alts.end(), alt) != alts.end()) continue;
        alts.push_back(alt);
        text += (a ? u"|" : u"") + written;
      }
      if (text.back() == u'-') text += u"|";  // one empty alternative
      if (alts.empty()) alts.push_back(String());
      Rules[name] = alts;
      Texts.push_back(text);
    }
  }
};

TEST(TLL1Parser, MatchesBruteForceOrderedChoiceOnRandomGrammars) {
  // The fixed seed gives the same grammars and inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  static const char16_t kInput[] = u"aAb1<2_f";
  for (int g = 0; g < 400; ++g) {
    TRandomGrammar grammar(rng);
    TLL1Parser parser;
    for (const String& text : grammar.Texts) parser.AddRule(text);
    TReference reference{grammar.Rules};
    reference.Prepare();
    String rules;
    for (const String& text : grammar.Texts) rules += text + u"  ";
    SCOPED_TRACE(StringToUtf8(rules));
    int32_t dummy = 1;
    parser.ParseString(u"", u"<r0>", dummy);  // prepares the rules
    // Comparing the prepared rules first, in their exact order, separates an error in preparation
    // from one in matching.
    for (auto& [name, alts] : reference.Rules) ASSERT_EQ(Alternatives(parser, name), alts) << StringToUtf8(name);
    for (int i = 0; i < 30; ++i) {
      String input;
      for (int n = static_cast<int>(rng() % 9); n > 0; --n) input += kInput[rng() % 8];
      String start = u"<r" + IntToStr(static_cast<int>(rng() % grammar.Rules.size())) + u">";
      // Runs from 1 to one past the end, so starting with nothing left to read is covered too.
      int32_t from = 1 + static_cast<int32_t>(rng() % (input.size() + 1));
      std::optional<size_t> expected = reference.Match(start, input, static_cast<size_t>(from) - 1);
      std::optional<int32_t> got = Parse(parser, input, start, from);
      ASSERT_EQ(got.has_value(), expected.has_value()) << StringToUtf8(input) << " " << StringToUtf8(start) << " " << from;
      if (got) {
        ASSERT_EQ(*got, static_cast<int32_t>(*expected) + 1) << StringToUtf8(input);
      }
    }
  }
}

}  // namespace
