// The ASN.1 engine on small hand-made encodings: template language, value
// conversions, BER decoding edge cases and DER encoding.
#include <gtest/gtest.h>

#include <thread>

#include "security/TdsASN1.h"

namespace {

// Spaces are removed first, so the encodings below can be grouped by element.
TBytes Hex(std::u16string_view text) { return HexToBytes(RemoveSpaces(text)); }

// seSuccess stands for "nothing was raised". Exceptions of other types pass through and fail the
// test.
TQsErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQsError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

// If Parse raises, *ok keeps the value the caller gave it. The compiled template goes out of scope
// here while the compiler is still used by the caller, so the compiler must not refer to it after
// Parse.
std::unique_ptr<TQsASN1Compiler> ParseText(std::string_view text, const TBytes& der, bool* ok) {
  auto root = CompileASN1Template(text);
  auto c = std::make_unique<TQsASN1Compiler>();
  *ok = c->Parse(*root, der);
  return c;
}

// The callback sets values between Build and Encode; whatever it leaves unset is encoded as an
// empty element of the template would be.
TBytes BuildOne(std::string_view text, const std::function<void(TQsASN1Compiler&)>& fill) {
  auto root = CompileASN1Template(text);
  TQsASN1Compiler c;
  c.Build(*root);
  fill(c);
  return c.Encode();
}

}  // namespace

// ---------------------------------------------------------------------------
// Template language

TEST(TQsASN1Templates, IdentifiersOfTags) {
  // An explicit tag wraps a whole element and is constructed: [2] INT gives 80 + 20 + 2 = A2. An
  // implicit one keeps the constructed bit of the type it replaces, so it is 82 over INT but A2
  // over SEQ. ANY has no tag of its own and reports FF. NULL and a fixed OID have their value from
  // the template and so are not empty.
  struct Case {
    std::string_view text;
    uint8_t identifier;
    bool empty;
  } cases[] = {
      {"[2] IMPLICIT INT", 0x82, true},      {"[2] IMPLICIT SEQ {INT}", 0xA2, true},
      {"[2] INT", 0xA2, true},               {"ANY", 0xFF, true},
      {"INT", 0x02, true},                   {"SET[] {INT}", 0x31, true},
      {"NULL", 0x05, false},                 {"SEQ {OID(1.2.3)}", 0x30, false},
      {"[30] IMPLICIT BOOL", 0x9E, true},
  };
  for (const auto& c : cases) {
    auto root = CompileASN1Template(c.text);
    // Asserted because Children(0) is used next.
    ASSERT_EQ(root->ChildCount(), 1) << c.text;
    EXPECT_EQ(root->Children(0)->Identifier(), c.identifier) << c.text;
    EXPECT_EQ(root->Children(0)->IsEmpty(), c.empty) << c.text;
  }
}

TEST(TQsASN1Templates, GrammarDetails) {
  auto root = CompileASN1Template(R"(SEQ {"A" INT, "B" OPTIONAL BOOL,}, "T" CHOICE {UTCTIME, GENTIME},)"
                                  R"( "K" CHOICE {"Named" OID, "Specified" SEQ {INT}})");
  ASSERT_EQ(root->ChildCount(), 3);
  const TQsASN1Node* seq = root->Children(0);
  ASSERT_EQ(seq->ChildCount(), 2);  // the trailing comma adds nothing
  EXPECT_TRUE(seq->Children(1)->Status().Contains(lsOptional));
  const TQsASN1Node* time = root->Children(1);
  // A CHOICE of time types alone becomes one node that accepts either type, so there is no
  // alternative to select. The CHOICE named K, with other types, keeps a child for each
  // alternative.
  EXPECT_EQ(time->ChildCount(), 0);
  EXPECT_TRUE(time->AcceptedTypes().Contains(dtUTCTime) && time->AcceptedTypes().Contains(dtGenTime));
  EXPECT_EQ(root->Children(2)->ChildCount(), 2);
}

// Each text breaks one rule. IMPLICIT needs a tag before it and a type with a tag to replace,
// which ANY and CHOICE lack. Tag number 31 is refused because those five bits announce a
// multi-octet tag. The others are unclosed, unknown or incomplete.
TEST(TQsASN1Templates, MalformedTextsRaise) {
  for (std::string_view text : {"IMPLICIT INT", "[0] IMPLICIT ANY", "[1] IMPLICIT CHOICE {INT}", "\"A INT",
                                "[3 INT", "FOO", "SEQ", "SEQ {INT", "INT[1]", "OID(1.2", "[31] INT", "\"N\""})
    EXPECT_EQ(CodeOf([&] { CompileASN1Template(text); }), seWrongDataFormat) << text;
}

TEST(TQsASN1Templates, AllBuiltInTemplatesCompile) {
  for (int i = 0; i < kASN1TemplateCount; ++i) {
    SCOPED_TRACE(i);
    const TQsASN1Node& root = GetASN1Template(static_cast<TQsASN1Template>(i));
    EXPECT_GT(root.ChildCount(), 0) << i;
    // The second call must return the same object, so a template is compiled once and then shared.
    EXPECT_EQ(&root, &GetASN1Template(static_cast<TQsASN1Template>(i)));
  }
  // PBKDF2 parameters carry keyLength and prf.
  TQsASN1Compiler c;
  c.Build(atPBES2Parameters);
  EXPECT_TRUE(c.FindNode(u"KeyLength")->Status().Contains(lsOptional));
  EXPECT_EQ(c.FindNode(u"Prf")->DataType(), dtSeq);
}

TEST(TQsASN1TemplateThreads, CompiledOnceAndBuildsNeverTouchTheCache) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed and
  // the vector does not move.
  std::vector<const TQsASN1Node*> roots(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // All threads ask for one template at about the same time and must get the same address.
      roots[t] = &GetASN1Template(atRSAOAEPParams);
      for (int i = 0; i < 200; ++i) {
        TQsASN1Compiler c;
        c.Build(atRSAPublicKey);
        c.FindNode(u"PubMod")->SetAsInt64(i + 1);
        c.FindNode(u"PubExp")->SetAsInt64(65537);
        // The header takes 2 octets, a one-octet PubMod 3 and PubExp 0203010001 5, which makes 10.
        // From 128 on PubMod needs a 00 sign octet, as in 020200C8 for 200, and the total is 11.
        EXPECT_EQ(c.Encode().size(), 10u + (i + 1 > 127 ? 1 : 0));
      }
    });
  // The roots are compared only after all threads have ended.
  for (auto& th : threads) th.join();
  for (auto* r : roots) EXPECT_EQ(r, roots[0]);
  TQsASN1Compiler fresh;
  fresh.Build(atRSAPublicKey);
  // Values set in the built trees must not have reached the cached template, or a new tree would
  // start out filled.
  EXPECT_TRUE(fresh.Root()->IsEmpty());
  EXPECT_TRUE(GetASN1Template(atRSAPublicKey).Children(0)->IsEmpty());
}

// ---------------------------------------------------------------------------
// Values

TEST(TQsASN1Values, ObjectIdentifiers) {
  // The first two arcs share one subidentifier, 40 * first + second: 1.2 gives 42 = 2A and 2.999
  // gives 1079 = 8 * 128 + 55, written 8837. Arcs are in groups of seven bits, with the top bit
  // set on all but the last octet, so 128 is 8100. The last row is the largest 64-bit arc.
  struct Case {
    std::u16string_view text;
    std::u16string_view content;
  } cases[] = {
      {u"1.2.840.113549.1.1.11", u"2A864886F70D01010B"},
      {u"1.2.128", u"2A8100"},
      {u"1.2.16384", u"2A818000"},
      {u"2.999.3", u"883703"},  // first subidentifier above 127
      {u"1.2.18446744073709551615", u"2A81FFFFFFFFFFFFFFFF7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TQsASN1ValueWriter::TextToOID(c.text), Hex(c.content)) << StringToUtf8(c.text);
    const TBytes b = Hex(c.content);
    EXPECT_EQ(TQsASN1ValueReader::OIDToText(b.data(), b.size()), c.text);
  }
  // In turn: an arc that is not a number, a first arc above 2, a second arc above 39 under 1, and
  // an arc of 2^64.
  for (std::u16string_view bad : {u"1.2.x", u"3.1", u"1.40", u"1.2.18446744073709551616"})
    EXPECT_EQ(CodeOf([&] { TQsASN1ValueWriter::TextToOID(bad); }), seCannotConvert) << StringToUtf8(bad);
  // The first ends on an octet with the top bit set, so its subidentifier is unfinished. The
  // second encodes 2 * 2^63 + 1, which is just over 64 bits.
  for (std::u16string_view bad : {u"2A86", u"2A 82 80 80 80 80 80 80 80 80 01"}) {
    const TBytes b = Hex(bad);
    EXPECT_FALSE(TQsASN1ValueReader::IsValidOID(b.data(), b.size()));
    EXPECT_EQ(CodeOf([&] { TQsASN1ValueReader::OIDToText(b.data(), b.size()); }), seWrongDataFormat);
  }
}

TEST(TQsASN1Values, IntegersAndBooleans) {
  struct Case {
    int64_t value;
    std::u16string_view content;
  } cases[] = {{128, u"0080"}, {127, u"7F"}, {0, u"00"}, {0x123456, u"123456"}, {INT64_MAX, u"7FFFFFFFFFFFFFFF"}};
  TQsASN1NodeData d;
  // The readers and setters go by the data type, so it is set before any of them is called, and
  // changed below for the other types.
  d.DataType = dtInt;
  for (const auto& c : cases) {
    TQsASN1ValueWriter::SetAsInt64(d, c.value);
    EXPECT_EQ(d.Value, Hex(c.content));
    EXPECT_EQ(TQsASN1ValueReader::AsInt64(d), c.value);
  }
  // Only non-negative values are accepted by this setter.
  EXPECT_EQ(CodeOf([&] { TQsASN1ValueWriter::SetAsInt64(d, -1); }), seCannotConvert);
  // Reading drops leading zero octets, but a value of zero keeps its single 00.
  d.Value = Hex(u"000081");
  EXPECT_EQ(TQsASN1ValueReader::AsBigInteger(d), Hex(u"81"));
  d.Value = Hex(u"00");
  EXPECT_EQ(TQsASN1ValueReader::AsBigInteger(d), Hex(u"00"));
  // Surplus zeros are removed and one is kept, because FF has its top bit set and would otherwise
  // read as negative.
  TQsASN1ValueWriter::SetAsBigInteger(d, Hex(u"0000FF01"));
  EXPECT_EQ(d.Value, Hex(u"00FF01"));
  d.Value = Hex(u"010A");
  EXPECT_EQ(TQsASN1ValueReader::AsString(d), u"010A");
  d.DataType = dtOctStr;
  // The text form depends on the type: an INTEGER is upper-case hex without gaps, an OCTET STRING
  // is lower-case with a blank between octets.
  EXPECT_EQ(TQsASN1ValueReader::AsString(d), u"01 0a");
  TQsASN1ValueWriter::SetAsString(d, u"0A:Bc 12");
  // As input, blanks, colons and either letter case are accepted.
  EXPECT_EQ(d.Value, Hex(u"0ABC12"));
  d.DataType = dtBool;
  TQsASN1ValueWriter::SetAsBoolean(d, true);
  EXPECT_EQ(d.Value, Hex(u"FF"));  // DER
  EXPECT_EQ(TQsASN1ValueReader::AsString(d), u"True");
  // The type is checked before the content: FF in a BOOLEAN is not read as a number.
  EXPECT_EQ(CodeOf([&] { TQsASN1ValueReader::AsInt64(d); }), seCannotConvert);
}

TEST(TQsASN1Values, Times) {
  // UTCTime has a two-digit year: 00 to 49 mean 20yy and 50 to 99 mean 19yy. The rows are the two
  // ends of that range and the first year that needs GeneralizedTime.
  struct Case {
    TQsASN1DataType type;
    std::string_view text;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {dtUTCTime, "491231235959Z", 2049, 12, 31, 23, 59, 59},
      {dtUTCTime, "500101000000Z", 1950, 1, 1, 0, 0, 0},
      {dtGenTime, "20500101000000Z", 2050, 1, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TQsASN1NodeData d;
    d.DataType = c.type;
    d.Value.assign(c.text.begin(), c.text.end());
    const TDateTime utc = EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, 0);
    // The engine works in local time. Converting on both sides keeps the expected values in UTC,
    // whatever time zone the machine is set to.
    EXPECT_EQ(LocalToUniversalTime(TQsASN1ValueReader::AsDateTime(d)), utc) << c.text;
    TQsASN1ValueWriter::SetAsDateTime(d, UniversalToLocalTime(utc));
    EXPECT_EQ(std::string(d.Value.begin(), d.Value.end()), c.text);
  }
  TQsASN1NodeData d;
  d.DataType = dtUTCTime;
  // The digits are those of 491231235959, without the Z at the end.
  d.Value = Hex(u"343931323331323335393539");  // 12 octets
  EXPECT_EQ(CodeOf([&] { TQsASN1ValueReader::AsDateTime(d); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { TQsASN1ValueWriter::SetAsDateTime(d, EncodeDate(2050, 1, 1)); }), seCannotConvert);

  // A time CHOICE writes GeneralizedTime from 2050 on, not a UTCTime read back as 1950.
  const TBytes der = BuildOne("SEQ {\"A\" CHOICE {UTCTIME, GENTIME}, \"B\" CHOICE {UTCTIME, GENTIME}}",
                              [](TQsASN1Compiler& c) {
                                c.FindNode(u"A")->SetAsDateTime(UniversalToLocalTime(EncodeDate(2049, 6, 1)));
                                c.FindNode(u"B")->SetAsDateTime(UniversalToLocalTime(EncodeDate(2050, 6, 1)));
                              });
  // A is written with tag 17 and 13 octets, B with tag 18 and 15. With their headers they take 15
  // + 17 = 32 = 20 hex octets.
  EXPECT_EQ(der, Hex(u"3020 170D3439303630313030303030305A 180F32303530303630313030303030305A"));
}

TEST(TQsASN1Values, Strings) {
  // The last character of the first row is a surrogate pair in the UTF-16 text and must become the
  // single four-octet value 0001F600, then a pair again when read.
  struct Case {
    TQsASN1DataType type;
    std::u16string_view text;
    std::u16string_view content;
  } cases[] = {
      {dtUniversalStr, u"A\u00e9\U0001F600", u"00000041 000000E9 0001F600"},  // UCS-4 big-endian
      {dtBMPStr, u"A\u00e9", u"0041 00E9"},
      {dtUTF8Str, u"\u00e9", u"C3A9"},
      {dtPrintableStr, u"Ab 1", u"41622031"},
  };
  for (const auto& c : cases) {
    TQsASN1NodeData d;
    d.DataType = c.type;
    TQsASN1ValueWriter::SetAsString(d, c.text);
    EXPECT_EQ(d.Value, Hex(c.content));
    EXPECT_EQ(TQsASN1ValueReader::AsWideString(d), c.text);
  }
}

// ---------------------------------------------------------------------------
// Decoding

TEST(TQsASN1Decode, LengthsAndFraming) {
  // Two kinds of failure are told apart. Length octets that cannot be read raise: 89 announces
  // nine of them, and 82 01 breaks off after one. Octets that do not fit the template or their
  // surroundings make Parse return false, including a readable length beyond the content and a
  // BOOLEAN, NULL or OID with unsuitable content.
  struct Case {
    std::string_view text;
    std::u16string_view der;
    TQsErrorCode error;  // seSuccess: returns the given result
    bool ok;
  } cases[] = {
      {"SEQ {\"A\" INT, \"B\" OPTIONAL INT}", u"3003 020105", seSuccess, true},
      {"SEQ {\"A\" INT, \"B\" INT}", u"3003 020105", seSuccess, false},
      {"OCTSTR", u"04 89 010000000000000000", seWrongDataFormat, false},
      // An 8-octet length with its top bit set is far beyond the content.
      {"SEQ {\"A\" OCTSTR, \"B\" INT}", u"3010 04 88 FFFFFFFFFFFFFFFE 020101 020102", seSuccess, false},
      {"SEQ {\"A\" OCTSTR}", u"3003 0482 01", seWrongDataFormat, false},
      {"SEQ {\"A\" BOOL}", u"3004 01020000", seSuccess, false},
      {"SEQ {\"A\" NULL}", u"3003 050100", seSuccess, false},
      {"SEQ {\"A\" OID(1.2.3)}", u"3004 06022A04", seSuccess, false},
      // Multi-octet tags and arcs beyond 64 bits do not match.
      {"SEQ {\"A\" ANY}", u"3004 1F810100", seSuccess, false},
      {"SEQ {\"A\" OID}", u"300D 060B2A828080808080808080 01", seSuccess, false},
      {"SEQ {\"A\" PRINTABLESTR}", u"3006 1380 4100 0000", seSuccess, false},
      // An indefinite SEQ whose end-of-contents arrives before an OPTIONAL element.
      {"SEQ {\"A\" INT, \"B\" OPTIONAL INT}, \"C\" INT", u"3080 020105 0000 020107", seSuccess, true},
  };
  for (const auto& c : cases) {
    bool ok = false;
    // The result is compared only when nothing was expected to be raised, because ok is not
    // assigned otherwise.
    const TQsErrorCode code = CodeOf([&] { ParseText(c.text, Hex(c.der), &ok); });
    EXPECT_EQ(code, c.error) << c.text;
    if (c.error == seSuccess) {
      EXPECT_EQ(ok, c.ok) << c.text;
    }
  }
}

TEST(TQsASN1Decode, LongLengthAndIndefiniteForms) {
  // 82 says that two length octets follow, and 0100 is 256.
  TBytes der = Hex(u"0482 0100");
  der.resize(der.size() + 256, 0x5A);
  bool ok = false;
  auto c = ParseText("\"V\" OCTSTR", der, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->FindNode(u"V")->AsBytes().size(), 256u);

  // Items of an indefinite-length array are decoded up to its end-of-contents,
  // and what follows is matched after it.
  c = ParseText("SEQ {\"L\" SEQ[] {\"I\" INT}, \"After\" INT}", Hex(u"300D 3080 020101 020102 0000 020109"), &ok);
  // The outer length is definite: 2 for the list header, 3 + 3 for the items, 2 for the
  // end-of-contents and 3 for After make 13 = 0D.
  ASSERT_TRUE(ok);
  TQsASN1Node* list = c->FindNode(u"L");
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItem(1)->FindNode(u"I")->AsInt64(), 2);
  EXPECT_EQ(c->FindNode(u"After")->AsInt64(), 9);
  // The encoded form of an indefinite element includes its end-of-contents.
  EXPECT_EQ(list->GetEncodedBytes(), Hex(u"3080 020101 020102 0000"));

  // An indefinite SEQ ends at its own end-of-contents, and so does an ANY.
  c = ParseText("SEQ {\"S\" SEQ {\"I\" INT}, \"A\" ANY, \"After\" INT}",
                Hex(u"3080 3080 020103 0000 3080 0401AA 3080 0000 0000 020104 0000"), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->FindNode(u"I")->AsInt64(), 3);
  // The first 0000 closes the element nested inside the ANY and belongs to its content; only the
  // second closes the ANY. The ANY's own header and end-of-contents are not part of AsBytes.
  EXPECT_EQ(c->FindNode(u"A")->AsBytes(), Hex(u"0401AA 3080 0000"));
  EXPECT_EQ(c->FindNode(u"After")->AsInt64(), 4);

  // No end-of-contents: a mismatch, not a success over the inner octets.
  c = ParseText("SEQ {\"L\" SEQ[] {\"I\" INT}}", Hex(u"3080 3080 020101"), &ok);
  EXPECT_FALSE(ok);
}

// SEQUENCE OF / SET OF items are made only where the octets left can hold one, and
// nesting deeper than the decoder goes is refused with its usual format error.
TEST(TQsASN1Decode, HostileArrays) {
  const struct {
    std::string_view text;
    std::u16string_view der;
  } tails[] = {
      {"\"L\" SET[] {\"I\" INT}", u"3104 020105 00"},            // one octet after the item
      {"\"L\" SET[] {\"I\" INT}", u"3180 020105 05 0000"},       // likewise before the end-of-contents
      {"\"L\" SEQ[] {\"I\" OPTIONAL INT}", u"3001 00"},          // no room for an item at all
  };
  for (const auto& c : tails) {
    // It starts as true, so a false afterwards can only come from Parse.
    bool ok = true;
    EXPECT_EQ(CodeOf([&] { ParseText(c.text, Hex(c.der), &ok); }), seSuccess) << c.text;
    EXPECT_FALSE(ok) << c.text;
  }

  // A long array is read whole.
  TBytes many = {0x30, 0x82, 0x0B, 0xB8};
  // 1000 items of three octets make 3000 = 0BB8, the length in the header. The value octet wraps
  // at 256, so item 999 holds 231.
  for (int i = 0; i < 1000; ++i) many.insert(many.end(), {0x02, 0x01, uint8_t(i)});
  bool ok = false;
  auto c = ParseText("\"L\" SEQ[] {\"I\" INT}", many, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(c->FindNode(u"L")->GetItemCount(), 1000);
  EXPECT_EQ(c->FindNode(u"L")->GetItem(999)->FindNode(u"I")->AsInt64(), uint8_t(999));  // content octets read as unsigned

  // SEQUENCE OF nested so many levels deep around one INTEGER.
  auto nested = [](int levels) {
    // Each level wraps text and encoding together so that they still match. A level adds two
    // octets while the content is below 128 and four after that: 16 levels make 3 + 16 * 2 = 35
    // octets, 200 levels 677, so two length octets are enough.
    std::string text = "\"I\" INT";
    TBytes der = {0x02, 0x01, 0x05};
    for (int i = 0; i < levels; ++i) {
      text = "SEQ[] {" + text + "}";
      TBytes outer = {0x30};
      if (der.size() < 0x80) {
        outer.push_back(uint8_t(der.size()));
      } else {
        outer.insert(outer.end(), {0x82, uint8_t(der.size() >> 8), uint8_t(der.size())});
      }
      outer.insert(outer.end(), der.begin(), der.end());
      der = std::move(outer);
    }
    return std::pair{text, der};
  };
  const auto [shallowText, shallowDer] = nested(16);
  EXPECT_EQ(CodeOf([&] { ParseText(shallowText, shallowDer, &ok); }), seSuccess);
  EXPECT_TRUE(ok);
  const auto [deepText, deepDer] = nested(200);
  EXPECT_EQ(CodeOf([&] { ParseText(deepText, deepDer, &ok); }), seWrongDataFormat);
}

TEST(TQsASN1Decode, ChoicesTagsAndSearch) {
  const std::string_view text =
      "SEQ {\"V\" OPTIONAL [0] INT, \"N\" CHOICE {\"Dns\" [2] IMPLICIT IA5STR, \"Dir\" [4] SEQ {\"X\" INT}},"
      " \"T\" CHOICE {UTCTIME, GENTIME}, \"E\" OPTIONAL [3] SEQ[] {\"X\" INT}}";
  bool ok = false;
  auto c = ParseText(text, Hex(u"3018 A4053003020107 180F32303530303130313030303030305A"), &ok);
  // The first element has tag A4, so the optional V with tag A0 is taken as absent and N selects
  // its Dir alternative. The sequence ends after T, which leaves E absent.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(c->FindNode(u"V")->IsEmpty());
  // The node is found by the name of the CHOICE but reports the name of the selected alternative.
  EXPECT_EQ(c->FindNode(u"N")->Name(), u"Dir");
  EXPECT_EQ(c->FindNode(u"X")->AsInt64(), 7);  // the first X, through the selected alternative
  EXPECT_EQ(c->FindNode(u"T")->DataType(), dtGenTime);
  EXPECT_TRUE(c->FindNode(u"E")->IsEmpty());
  // A name that does not exist raises and does not return null, which is why the results of
  // FindNode are used directly.
  EXPECT_EQ(CodeOf([&] { c->FindNode(u"Missing"); }), seLexemNotFound);
  // T accepts two time types but has no alternatives, so there is nothing to select by name.
  EXPECT_EQ(CodeOf([&] { c->FindNode(u"T")->SelectChoice(u"x"); }), seInvalidInputArgs);
}

// ---------------------------------------------------------------------------
// Encoding

TEST(TQsASN1Encode, LengthOctetsAndWrappers) {
  // Up to 127 the length is a single octet. From 128 on the first octet is 80 plus the number of
  // length octets, and the fewest possible are used: 8180, then 820100.
  struct Case {
    size_t content;
    std::u16string_view header;
  } cases[] = {{127, u"047F"}, {128, u"048180"}, {256, u"04820100"}};
  for (const auto& c : cases) {
    // Root() is the first top-level element, here the OCTSTR itself; Tree() is the node above it.
    const TBytes der = BuildOne("OCTSTR", [&](TQsASN1Compiler& b) { b.Root()->SetAsBytes(TBytes(c.content, 1)); });
    const TBytes header = Hex(c.header);
    EXPECT_EQ(TBytes(der.begin(), der.begin() + header.size()), header);
    EXPECT_EQ(der.size(), header.size() + c.content);
  }
  const TBytes der = BuildOne("[0] SEQ {\"O\" OCTSTR}", [](TQsASN1Compiler& b) {
    b.FindNode(u"O")->SetAsBytes(TBytes(124, 7));
  });
  // Each wrapper adds its header to the next length: 124 octets make an element of 126 = 7E, and
  // that a sequence of 128 = 80. So only the outermost length needs the 81 form.
  EXPECT_EQ(TBytes(der.begin(), der.begin() + 7), Hex(u"A08180 307E 047C"));
}

TEST(TQsASN1Encode, EmptyFixedNullAndSetOrder) {
  TQsASN1Compiler c;
  c.Build(atRSAPublicBlob);
  EXPECT_EQ(c.Encode(), Hex(u"300F 300D 06092A864886F70D0101010500"));  // fixed OID and NULL only

  const TBytes der = BuildOne("SET[] {\"V\" OCTSTR}, \"B\" BOOL", [](TQsASN1Compiler& b) {
    // The items are filled out of order on purpose for the check below: DER sorts a SET OF by the
    // encoded items. 04020203 comes last because its length octet 02 is greater than 01, whatever
    // its content.
    b.Root()->SetItemCount(3);
    b.Root()->GetItem(0)->FindNode(u"V")->SetAsBytes(Hex(u"0203"));
    b.Root()->GetItem(1)->FindNode(u"V")->SetAsBytes(Hex(u"01"));
    b.Root()->GetItem(2)->FindNode(u"V")->SetAsBytes(Hex(u"02"));
    b.FindNode(u"B")->SetAsBoolean(true);
  });
  EXPECT_EQ(der, Hex(u"310A 040101 040102 04020203 0101FF"));

  TQsASN1Compiler items;
  items.Build(atExtendedKeyUsage);
  items.Root()->SetItemCount(3);
  // A smaller count drops items from the end of the array, and with zero left even index 0 is out
  // of range.
  items.Root()->SetItemCount(1);
  EXPECT_EQ(items.Root()->GetItemCount(), 1);
  items.Root()->SetItemCount(0);
  EXPECT_EQ(CodeOf([&] { items.Root()->GetItem(0); }), seInvalidInputArgs);
  // ID is found although the array has no items, and setting a count on it fails because it is not
  // an array itself.
  EXPECT_EQ(CodeOf([&] { items.FindNode(u"ID")->SetItemCount(2); }), seCannotConvert);
}

TEST(TQsASN1Encode, ChoicesRawAndExternal) {
  const std::string_view text = "SEQ {\"N\" [1] CHOICE {\"A\" [0] IMPLICIT INT, \"B\" OCTSTR}, \"R\" ANY, \"X\" OCTSTR}";
  TQsASN1Compiler c;
  auto root = CompileASN1Template(text);
  c.Build(*root);
  c.FindNode(u"A")->SetAsInt64(5);  // no alternative selected
  EXPECT_EQ(CodeOf([&] { c.Encode(); }), seChoiceLexemNotDefined);
  // Building again replaces the tree, so the value set above is gone and A has to be set once
  // more.
  c.Build(*root);
  // Tree() leads to the SEQ and then to N, its first child. The alternative is selected on the
  // CHOICE node, not on A.
  c.Tree()->Children(0)->Children(0)->SelectChoice(u"A");
  c.FindNode(u"A")->SetAsInt64(5);
  // R is an ANY, so it is given a complete element with its header, here a NULL.
  c.FindNode(u"R")->SetEncodedBytes(Hex(u"0500"));
  c.FindNode(u"X")->SetExternalLength(300);
  // The external octets count in the lengths; the caller writes them after.
  EXPECT_EQ(c.Encode(), Hex(u"30820137 A103800105 0500 0482012C"));
}
