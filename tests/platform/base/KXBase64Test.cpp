/*
 * Compares TBase64 with python3's base64 in both directions, then checks that malformed text
 * raises EConvertError. Python runs once for the whole batch, so its output lines are matched to
 * the inputs by index.
 */
#include "base/KXBase64.h"

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "base/KXRandom.h"

using namespace crypto_test;

// Random data of every length up to 40 against python3 base64, both ways; the
// decoder skips CR and LF wherever they stand.
TEST(TBase64, AgreesWithPython) {
  std::string args;
  std::vector<TBytes> inputs;
  for (size_t n = 0; n <= 40; ++n) {
    TBytes data(n);
    OSRandom().RandomBytes(data);
    inputs.push_back(data);
    // An empty argument would vanish in the shell, so a dash stands for it both ways.
    args.append(1, ' ').append(n ? Hex(data) : std::string("-"));
  }
  auto lines = RunPython(R"(
import base64, sys
for h in sys.argv[1:]: print(base64.b64encode(bytes.fromhex('' if h == '-' else h)).decode() or '-')
)", args);
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string expected = lines[i] == "-" ? "" : lines[i];
    EXPECT_EQ(TBase64::EncodeToString(inputs[i]), Utf8ToString(expected));
    EXPECT_EQ(TBase64::Decode(Bytes(expected)), inputs[i]);
    std::string broken;
    // Breaks fall inside groups of four: CR LF before characters 4, 9 and 14, a lone LF before 3,
    // 10 and 17.
    for (size_t k = 0; k < expected.size(); ++k) {
      if (k % 5 == 4)
        broken += "\r\n";
      else if (k % 7 == 3)
        broken += '\n';
      broken += expected[k];
    }
    EXPECT_EQ(TBase64::Decode(Utf8ToString(broken + "\r\n")), inputs[i]) << broken;
  }
}

TEST(TBase64, InvalidTextRaises) {
  for (const char16_t* bad : {u"QQ", u"QQ=", u"Q===", u"QQ==QQ==", u"QQ=A", u"QUJD\tRA==", u"QU JD", u"QUJ-", u"====",
                              u"QUJDRA=", u"\u00c4UJD"})
    EXPECT_THROW(TBase64::Decode(bad), EConvertError) << StringToUtf8(bad);
  EXPECT_EQ(TBase64::Decode(u"QUJDRA=="), Bytes("ABCD"));
}
