/*
 * Checks the ecXml reader through its public calls, using short texts built in place, one
 * temporary file and a run of random texts. A reader holds a text, its size and a position. The
 * typed getters search the text from its start, while Sub and the Next calls continue from the
 * position and move it past the element they find, so the order of calls matters in the tests that
 * walk repeated elements. Absent or malformed elements are expected to give zero, false or an
 * empty result rather than an error. Owned text is copied along with its reader, whereas text set
 * by pointer stays shared with the caller.
 */
#include "foundation/ecXml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Uses SetText, not SetTextPtr, because s is often a temporary: the returned reader has to keep
// its own text after s is gone.
ecXml Reader(const std::string& s) {
  ecXml x;
  x.SetText(s);
  return x;
}

}  // namespace

TEST(ecXmlTest, EmptyReaders) {
  ecXml x;
  EXPECT_TRUE(x.IsEmpty());
  EXPECT_EQ(x.GetInt("a"), 0);
  EXPECT_EQ(x.CharacterData("a"), "");
  EXPECT_TRUE(x.Sub("a").IsEmpty());
  EXPECT_FALSE(x.TagExists("a"));
  EXPECT_EQ(x.GetFloatNext("a"), 0.0f);

  // A text pointer with size 0 is empty and is never read.
  char text[] = "<a>5</a>";
  ecXml y;
  y.SetTextPtr(text);
  EXPECT_TRUE(y.IsEmpty());
  EXPECT_EQ(y.GetInt("a"), 0);
  // 8 is the length of <a>5</a> without the terminating NUL: 3 + 1 + 4.
  y.SetTextSize(8);
  EXPECT_FALSE(y.IsEmpty());
  EXPECT_EQ(y.GetInt("a"), 5);
  EXPECT_EQ(y.GetTextPtr(), text);

  EXPECT_TRUE(Reader("").IsEmpty());
}

TEST(ecXmlTest, TypedGettersOnContent) {
  struct Case {
    std::string sContent;
    // Takes an optional sign and digits, with blanks around them; a fraction or an exponent makes
    // it 0, so "1e3" is 0 here but 1000 as a double. Between 2^31 and 2^32 - 1 the value wraps
    // (4294967295 - 2^32 = -1), and beyond that it clamps to the largest int.
    int nInt;
    // A negative number wraps modulo 2^32: -7 becomes 4294967296 - 7 = 4294967289. Too large a
    // number clamps to 4294967295.
    unsigned int nUnsigned;
    double dValue;  // GetDouble; GetFloat is compared at float precision
    // Follows the integer reading, not the real one: "2.5" is false because its integer value is
    // 0.
    bool bBool;
  } cases[] = {
      {"42", 42, 42u, 42.0, true},
      {" 42 ", 42, 42u, 42.0, true},
      {"\r\n\t-7\t\n", -7, 4294967289u, -7.0, true},
      {"+5", 5, 5u, 5.0, true},
      {"0", 0, 0u, 0.0, false},
      {"1", 1, 1u, 1.0, true},
      {" 1\n", 1, 1u, 1.0, true},
      {"2.5", 0, 0u, 2.5, false},
      {" -1.25e-3 ", 0, 0u, -1.25e-3, false},
      {"1e3", 0, 0u, 1000.0, false},
      // Words written unsigned read back as their 32-bit pattern.
      {"4294967295", -1, 4294967295u, 4294967295.0, true},
      {"2147483648", -2147483647 - 1, 2147483648u, 2147483648.0, true},
      {"99999999999", 2147483647, 4294967295u, 99999999999.0, true},
      // Not numbers: zero, false.
      {"", 0, 0u, 0.0, false},
      {"   ", 0, 0u, 0.0, false},
      {"abc", 0, 0u, 0.0, false},
      {"12abc", 0, 0u, 0.0, false},
      {"1 2", 0, 0u, 0.0, false},
      {"--3", 0, 0u, 0.0, false},
      {"+-3", 0, 0u, 0.0, false},
      {"+", 0, 0u, 0.0, false},
      {"0x10", 0, 0u, 0.0, false},
  };
  for (const Case& c : cases) {
    // The value sits one level down, inside r, so these getters must find an element at any depth
    // without a Sub first.
    ecXml x = Reader("<r><v>" + c.sContent + "</v></r>");
    EXPECT_EQ(x.GetInt("v"), c.nInt) << "'" << c.sContent << "'";
    EXPECT_EQ(x.GetUnsignedInt("v"), c.nUnsigned) << "'" << c.sContent << "'";
    EXPECT_DOUBLE_EQ(x.GetDouble("v"), c.dValue) << "'" << c.sContent << "'";
    EXPECT_FLOAT_EQ(x.GetFloat("v"), static_cast<float>(c.dValue)) << "'" << c.sContent << "'";
    EXPECT_EQ(x.GetBool("v"), c.bBool) << "'" << c.sContent << "'";
  }
}

TEST(ecXmlTest, SpecialRealValues) {
  ecXml x = Reader(
      "<a>nan</a><b>-inf</b><c>1e50</c><d>-1e50</d><e>1e-60</e><f>1e999</f><g>-1e-999</g>"
      "<h>true</h><i>FALSE</i>");
  EXPECT_TRUE(std::isnan(x.GetFloat("a")));
  EXPECT_TRUE(std::isnan(x.GetDouble("a")));
  EXPECT_EQ(x.GetFloat("b"), -std::numeric_limits<float>::infinity());
  // 1e50 is above the largest float (about 3.4e38) but well within a double, so the two getters
  // differ on the same text. In the same way 1e-60 is too small for a float and becomes 0.
  EXPECT_EQ(x.GetFloat("c"), std::numeric_limits<float>::infinity());
  EXPECT_DOUBLE_EQ(x.GetDouble("c"), 1e50);
  EXPECT_EQ(x.GetFloat("d"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(x.GetFloat("e"), 0.0f);
  EXPECT_EQ(x.GetDouble("f"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(x.GetDouble("g"), 0.0);
  // -0.0 == 0.0 holds, so the comparison above can't see the sign; signbit can.
  EXPECT_TRUE(std::signbit(x.GetDouble("g")));
  EXPECT_TRUE(x.GetBool("h"));
  EXPECT_FALSE(x.GetBool("i"));
}

// Numbers beyond the range become zero or infinite by their size, which the
// digits set as much as the exponent.
TEST(ecXmlTest, RealsBeyondTheRangeAreZeroOrInfiniteByTheirSize) {
  // The zeros move the value out of range whatever the exponent suggests. "0." + z400 + "1" is
  // 1e-401, "1" + z400 + "e-5" is 1e395, and "0." + z330 + "1e5" is 1e-331 * 1e5 = 1e-326, still
  // below the smallest double although its exponent is positive.
  const std::string z400(400, '0'), z330(330, '0'), z60(60, '0');
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string sContent;
    double dValue;  // of both getters; the float getter also where only it overflows
  } cases[] = {
      {"0." + z400 + "1", 0.0},
      {"-0." + z400 + "1", -0.0},
      {"1" + z400 + "e-5", inf},
      {"-1" + z400 + "e-5", -inf},
      {"0." + z330 + "1e5", 0.0},
      {"1e-400", 0.0},
      {"1e400", inf},
      {"-1e99999999999999999999", -inf},
      {"1e-99999999999999999999", 0.0},
  };
  for (const Case& c : cases) {
    ecXml x = Reader("<r><v>" + c.sContent + "</v></r>");
    const double d = x.GetDouble("v");
    const float f = x.GetFloat("v");
    EXPECT_EQ(d, c.dValue) << c.sContent.substr(0, 12);
    EXPECT_EQ(std::signbit(d), std::signbit(c.dValue)) << c.sContent.substr(0, 12);
    EXPECT_EQ(static_cast<double>(f), c.dValue) << c.sContent.substr(0, 12);
    EXPECT_EQ(std::signbit(f), std::signbit(c.dValue)) << c.sContent.substr(0, 12);
  }
  // 1e-61 and 1e60 fit a double but not a float, so here the limits of the float getter are tested
  // alone.
  ecXml x = Reader("<r><v>0." + z60 + "1</v><w>1" + z60 + "</w></r>");
  EXPECT_EQ(x.GetFloat("v"), 0.0f);
  EXPECT_EQ(x.GetFloat("w"), std::numeric_limits<float>::infinity());
  EXPECT_DOUBLE_EQ(x.GetDouble("w"), 1e60);
}

TEST(ecXmlTest, AbsentElementsGiveZeroFalseOrEmpty) {
  // One name is a prefix of the other: a search for "a" must not stop at "ab", nor the reverse.
  ecXml x = Reader("<a>5</a><ab>6</ab>");
  EXPECT_EQ(x.GetInt("b"), 0);
  EXPECT_EQ(x.GetUnsignedInt("b"), 0u);
  EXPECT_EQ(x.GetFloat("b"), 0.0f);
  EXPECT_EQ(x.GetDouble("b"), 0.0);
  EXPECT_FALSE(x.GetBool("b"));
  EXPECT_EQ(x.CharacterData("b"), "");
  EXPECT_FALSE(x.TagExists("b"));
  EXPECT_TRUE(x.TagExists("a"));
  EXPECT_TRUE(x.TagExists("ab"));
  EXPECT_EQ(x.GetInt("ab"), 6);
  // Start from 7 so that the zeros below prove a failed search overwrites both outputs.
  int b = 7, e = 7;
  EXPECT_FALSE(x.GetBeginEnd(b, e, "b"));
  EXPECT_EQ(b, 0);
  EXPECT_EQ(e, 0);
}

TEST(ecXmlTest, ElementNamesWithUnusualCharacters) {
  // The whole text between the brackets is the name, so "a b" is a name with a blank in it, not a
  // tag with an attribute.
  ecXml x = Reader(
      "<W[k][0]>1.5</W[k][0]><_BINARY_V.mtx>400</_BINARY_V.mtx><a b>3</a b>"
      "<p-q:r>x</p-q:r>");
  EXPECT_FLOAT_EQ(x.GetFloat("W[k][0]"), 1.5f);
  EXPECT_EQ(x.GetInt("_BINARY_V.mtx"), 400);
  EXPECT_EQ(x.GetInt("a b"), 3);
  EXPECT_EQ(x.CharacterData("p-q:r"), "x");
  // Names that cannot be element names are never found.
  for (const char* bad : {"", "a/b", "a<", ">", "/W[k][0]"}) {
    // "/W[k][0]" does stand between brackets in the text, as a closing tag; it must not be taken
    // for an opening one.
    EXPECT_FALSE(x.TagExists(bad)) << bad;
    EXPECT_TRUE(x.Sub(bad).IsEmpty()) << bad;
    EXPECT_EQ(x.GetInt(bad), 0) << bad;
  }
}

TEST(ecXmlTest, CharacterDataIsRawAndFirst) {
  ecXml x = Reader("<l>  Fz \t</l><l>Cz</l><n><m>1</m></n>");
  EXPECT_EQ(x.CharacterData("l"), "  Fz \t");
  EXPECT_EQ(x.CharacterData("l"), "  Fz \t");  // starts from the beginning every time
  // CharacterData left the position behind the first l, so the Next call goes on to the second.
  EXPECT_EQ(x.CharacterDataNext("l"), "Cz");
  EXPECT_EQ(x.CharacterDataNext("l"), "");
  EXPECT_EQ(x.CharacterData("n"), "<m>1</m>");
  int b = 0, e = 0;
  x.Reset();
  EXPECT_TRUE(x.GetBeginEnd(b, e, "l"));
  // Begin and end enclose the content, end exclusive: <l> fills offsets 0 to 2 and the six
  // characters of content 3 to 8.
  EXPECT_EQ(b, 3);
  EXPECT_EQ(e, 9);
  EXPECT_EQ(x.GetPosition(), 0);  // a pure query
}

TEST(ecXmlTest, SubWalksRepeatedElementsInOrder) {
  ecXml x =
      Reader("<n>2</n><item><l>A</l></item>\n<item><l>B</l></item>\n<item></item><tail>9</tail>");
  std::vector<std::string> labels;
  for (;;) {
    ecXml item = x.Sub("item");
    if (item.IsEmpty()) break;
    labels.push_back(item.CharacterData("l"));
    // Freeing the child must not disturb x, whose position carries the walk to the next item.
    item.Free();
    EXPECT_TRUE(item.IsEmpty());
  }
  // The third item has no content: an empty reader, so the walk ends there.
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));
  // The typed getters look at the whole text whatever the position.
  EXPECT_EQ(x.GetInt("n"), 2);
  EXPECT_EQ(x.GetInt("tail"), 9);
  // After the last element Sub stays empty and the position stays put.
  ecXml y = Reader("<s>1</s><s>2</s>");
  // The child holds just "1", so there is no x in it. The call matters for its side effect: it
  // moves y past the first element, to offset 8.
  EXPECT_EQ(y.Sub("s").GetInt("x"), 0);
  EXPECT_EQ(y.GetPosition(), 8);
  EXPECT_FALSE(y.Sub("s").IsEmpty());
  EXPECT_TRUE(y.Sub("s").IsEmpty());
  EXPECT_EQ(y.GetPosition(), 16);
  y.Reset();
  EXPECT_EQ(y.GetPosition(), 0);
  // A child's text is the content without the enclosing tags, so it doesn't find its own element.
  EXPECT_EQ(y.Sub("s").CharacterData("s"), "");
}

TEST(ecXmlTest, NestedSectionsAndSameNamedNesting) {
  ecXml x = Reader(
      "<Header><Input><nChan>3</nChan></Input>"
      "<Kernels><nKernel>2</nKernel>"
      "<k><id>1</id><k><id>inner</id></k><after>5</after></k>"
      "<k><id>2</id></k></Kernels></Header>");
  ecXml header = x.Sub("Header");
  ASSERT_FALSE(header.IsEmpty());
  ecXml input = header.Sub("Input");
  EXPECT_EQ(input.GetInt("nChan"), 3);
  ecXml kernels = header.Sub("Kernels");
  EXPECT_EQ(kernels.GetInt("nKernel"), 2);
  ecXml k1 = kernels.Sub("k");
  EXPECT_EQ(k1.CharacterData("id"), "1");
  // Openings and closings of the same name must be paired: stopping at the first </k> would cut
  // the outer k off before "after".
  EXPECT_EQ(k1.GetInt("after"), 5);  // the inner <k> does not end the outer one
  ecXml inner = k1.Sub("k");
  EXPECT_EQ(inner.CharacterData("id"), "inner");
  // The position is past the whole outer k, so the next one is its sibling, not the nested k.
  ecXml k2 = kernels.Sub("k");
  EXPECT_EQ(k2.CharacterData("id"), "2");
  EXPECT_TRUE(kernels.Sub("k").IsEmpty());
  EXPECT_EQ(x.CharacterData("Input"), "<nChan>3</nChan>");
}

TEST(ecXmlTest, GetFloatNextWalksARun) {
  ecXml x = Reader("<n>3</n><v>1</v>\n<v> 2.5 </v><v>-3e2</v><w>8</w><v>4</v>");
  // Called to move the position past n; the child itself isn't needed.
  x.Sub("n");
  std::vector<float> got;
  for (int i = 0; i < 4; ++i) got.push_back(x.GetFloatNext("v"));
  EXPECT_EQ(got, (std::vector<float>{1.0f, 2.5f, -300.0f, 4.0f}));
  const int iPos = x.GetPosition();
  // 0 could also be a value that was read, so the unchanged position is what marks the end of the
  // run.
  EXPECT_EQ(x.GetFloatNext("v"), 0.0f);
  EXPECT_EQ(x.GetPosition(), iPos);
  x.Reset();
  EXPECT_EQ(x.GetFloatNext("v"), 1.0f);
  // Reaching w skips the v elements 2.5 and -300 on the way, so the next v is 4.
  EXPECT_EQ(x.GetFloatNext("w"), 8.0f);
  EXPECT_EQ(x.GetFloatNext("v"), 4.0f);
}

TEST(ecXmlTest, MalformedTextIsReadSafely) {
  struct Case {
    // Rows with a NUL inside give their length explicitly, since a string built from the bare
    // literal would end at the NUL.
    std::string sText;
    bool bExists;
    int nValue;
  } cases[] = {
      {"<a>1", false, 0},
      {"<a>1</b>", false, 0},
      {"</a>1<a>", false, 0},
      {"<a", false, 0},
      {"<a>", false, 0},
      {"<a>1</a", false, 0},
      {"<<a>>1</a>", true, 0},    // content ">1"
      {"<a><a>1</a>", false, 0},  // the outer element is never closed
      {"<a>1</a></a>", true, 1},
      {"<a>1<a>2</a></a>", true, 0},
      {std::string("<a>1\0</a>", 9), true, 0},
      {std::string("<a>\0 7</a>", 10), true, 0},
  };
  for (const Case& c : cases) {
    ecXml x = Reader(c.sText);
    EXPECT_EQ(x.TagExists("a"), c.bExists) << c.sText;
    EXPECT_EQ(x.GetInt("a"), c.nValue) << c.sText;
    const std::string sContent = x.CharacterData("a");
    // CharacterData moved the position past the element, and Sub would search on from there.
    x.Reset();
    EXPECT_EQ(x.Sub("a").IsEmpty(), !c.bExists || sContent.empty()) << c.sText;
  }
  // An element past the text size is not seen even when the buffer holds it.
  char text[] = "<a>12</a><b>3</b>";
  ecXml y;
  y.SetTextPtr(text);
  // <a>12</a> has 9 characters, so a size of 8 cuts off just the final bracket and the element
  // counts as unclosed.
  y.SetTextSize(8);
  EXPECT_FALSE(y.TagExists("a"));
  y.SetTextSize(9);
  EXPECT_EQ(y.GetInt("a"), 12);
  EXPECT_FALSE(y.TagExists("b"));
  y.SetTextSize(-5);
  EXPECT_FALSE(y.TagExists("a"));
  // This overload takes its own text, start and size, so the negative size set on y has no effect.
  // A start beyond the size finds nothing; a negative one counts as the beginning.
  EXPECT_EQ(y.CharacterDataNext(text, "a", 100, 9), "");
  EXPECT_EQ(y.CharacterDataNext(text, "a", -3, 9), "12");
  EXPECT_EQ(y.CharacterDataNext(nullptr, "a", 0, 9), "");
}

TEST(ecXmlTest, RandomTextNeverReadsOutOfBounds) {
  // Exact-size heap copies, so that the sanitizer sees any read past the end.
  std::mt19937 gen(4242);
  // Few characters, mostly those of tags, so that random texts often form whole or nearly whole
  // elements. The fixed seed repeats the same texts in each run.
  const char alphabet[] = {'<', '>', '/', 'a', 'b', '1', ' ', '.', '-'};
  for (int trial = 0; trial < 2000; ++trial) {
    const size_t n = gen() % 40;
    std::vector<char> buf(n);
    for (char& c : buf) c = alphabet[gen() % sizeof(alphabet)];
    ecXml x;
    x.SetTextPtr(buf.empty() ? nullptr : buf.data());
    x.SetTextSize(static_cast<int>(n));
    // There is no Reset between tags, so the calls that continue from the position also start in
    // mid-text.
    for (const char* tag : {"a", "b", "ab", "a b"}) {
      (void)x.TagExists(tag);
      (void)x.GetInt(tag);
      (void)x.GetDouble(tag);
      (void)x.GetBool(tag);
      (void)x.CharacterData(tag);
      (void)x.CharacterDataNext(tag);
      (void)x.GetFloatNext(tag);
      ecXml s = x.Sub(tag);
      EXPECT_LE(s.GetTextSize(), static_cast<int>(n));
      EXPECT_LE(x.GetPosition(), static_cast<int>(n));
    }
  }
}

TEST(ecXmlTest, CopiesAreIndependentOfTheOriginal) {
  ecXml a = Reader("<v>1</v><v>2</v>");
  // Moves the position first, so that the copy can show it takes over the position as well as the
  // text: its next v is 2.
  EXPECT_EQ(a.GetFloatNext("v"), 1.0f);
  ecXml b(a);
  EXPECT_NE(b.GetTextPtr(), a.GetTextPtr());
  EXPECT_EQ(b.GetPosition(), a.GetPosition());
  a.Free();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.GetFloatNext("v"), 2.0f);
  ecXml c;
  c = b;
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(c.CharacterData("v"), "1");
  // A reader over borrowed text shares that text.
  char text[] = "<v>5</v>";
  ecXml d;
  d.SetTextPtr(text);
  d.SetTextSize(8);
  ecXml e = d;
  EXPECT_EQ(e.GetTextPtr(), text);
  EXPECT_EQ(e.GetInt("v"), 5);
  // Taking owned text again after borrowing, and the other way round.
  e.SetText("<v>6</v>");
  EXPECT_NE(e.GetTextPtr(), text);
  EXPECT_EQ(e.GetInt("v"), 6);
  e = d;
  EXPECT_EQ(e.GetTextPtr(), text);
}

TEST(ecXmlTest, ReadLoadsAWholeFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ecXmlTest_Read_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "h.hdr";
  {
    // Binary mode keeps the \r\n as written, and the enclosing block closes the stream so that the
    // data is on disk before Read.
    std::ofstream out(file, std::ios::binary);
    out << "<H>\r\n<nChan>64</nChan>\n<fRate> 500 </fRate></H>\n";
  }
  ecXml x;
  ASSERT_TRUE(x.Read(file.string()));
  EXPECT_TRUE(x.IsFullFledged());
  EXPECT_EQ(x.GetTextSize(), static_cast<int>(std::filesystem::file_size(file)));
  ecXml h = x.Sub("H");
  EXPECT_EQ(h.GetInt("nChan"), 64);
  EXPECT_FLOAT_EQ(h.GetFloat("fRate"), 500.0f);

  ecXml missing;
  EXPECT_FALSE(missing.Read((dir / "none.hdr").string()));
  EXPECT_TRUE(missing.IsEmpty());
  // A failed read leaves no earlier text behind.
  EXPECT_FALSE(x.Read(dir.string()));
  EXPECT_TRUE(x.IsEmpty());
  { std::ofstream out(dir / "empty.hdr", std::ios::binary); }
  // An empty file is a successful read of an empty text, so the return value, not IsEmpty, tells a
  // failure apart.
  EXPECT_TRUE(x.Read((dir / "empty.hdr").string()));
  EXPECT_TRUE(x.IsEmpty());
  std::filesystem::remove_all(dir);
}

TEST(ecXmlTest, EscapeAndUnescape) {
  struct Case {
    std::string sPlain;
    std::string sEscaped;
  } cases[] = {
      {"Fz", "Fz"},
      {"", ""},
      {"a<b>c", "a&lt;b&gt;c"},
      {"R&D", "R&amp;D"},
      {"&lt;", "&amp;lt;"},
      {"</l>", "&lt;/l&gt;"},
      {"µV \"x\" 'y'", "µV \"x\" 'y'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ecXml::Escape(c.sPlain), c.sEscaped);
    // The row "&amp;lt;" must come back as "&lt;" and not as "<": what one replacement produces
    // must not be decoded again.
    EXPECT_EQ(ecXml::Unescape(c.sEscaped), c.sPlain);
  }
  // Other ampersands are left alone.
  EXPECT_EQ(ecXml::Unescape("a & b &quot; &amp"), "a & b &quot; &amp");
}
