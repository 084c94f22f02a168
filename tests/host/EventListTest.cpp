/*
 * Checks ecEventList and the events it holds: ordering, copying, the read position, overlap with
 * excluded stretches, merging of segment boundaries and the tab-separated event file, then briefly
 * the trial list. Most events come from Ev(), and the file tests work in a TempDir, feeding Read
 * either what Write produced or hand-made text from WriteText. Read reports failure by throwing
 * ecError while Write returns false, so the two are tested differently. Each test builds its own
 * lists and folder, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecEventList.h"
#include "host/ecMultiEventTrial.h"

namespace {

// The default level -1 means not excluded; 0 or more marks the stretch as excluded. The end may
// lie before the begin, which the refusal test for Write relies on.
ecEvent Ev(const std::string& s, int b, int e, int nExcl = -1) {
  ecEvent x(s, b, e);
  x.SetExclusionLevel(nExcl);
  return x;
}

// Owns one scratch folder for the life of the object. Keep it as a plain local: a copy would hold
// the same path and remove the folder while the other still uses it.
class TempDir {
 public:
  TempDir() {
    // There is a current test only while one is running, so a TempDir must be created inside a
    // test body, not as a global.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test names keep tests apart even if two processes place their objects at the
    // same address.
    m_Path = std::filesystem::temp_directory_path() /
             ("ervm_host_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // A run that died before its destructor could leave files under the same path, and these would
    // spoil checks that expect a file to be absent.
    std::filesystem::remove_all(m_Path);
    std::filesystem::create_directories(m_Path);
  }
  ~TempDir() { std::filesystem::remove_all(m_Path); }
  // Only joins the path and creates nothing, so it can also name files in folders that do not
  // exist.
  std::string File(const std::string& s) const { return (m_Path / s).string(); }

 private:
  std::filesystem::path m_Path;
};

void WriteText(const std::string& sPath, const std::string& sText) {
  // Binary mode keeps the bytes exactly as given; text mode on Windows would turn "\r\n" into
  // "\r\r\n". The stream closes on return, so the file is complete before a test reads it.
  std::ofstream os(sPath, std::ios::binary);
  os << sText;
}
// A file that cannot be opened gives an empty string, not an error. The stream buffer iterators
// keep white space and line ends, which the layout comparison needs.
std::string ReadText(const std::string& sPath) {
  std::ifstream is(sPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Event, DefaultsAndSegmentBoundary) {
  ecEvent e;
  EXPECT_EQ(e.GetEventName(), "");
  EXPECT_EQ(e.GetType(), 0);
  EXPECT_EQ(e.GetCode(), 0);
  EXPECT_EQ(e.GetMask(), 0xFF00);
  EXPECT_EQ(e.ExclusionLevel(), -1);
  EXPECT_FALSE(e.IsSegmentBoundary());
  e.SetSamples(100, 100);
  // Called after SetSamples to show that the defaults leave the position alone: the begin sample
  // is still 100 below.
  e.SetSegmentBoundaryDefaults();
  EXPECT_TRUE(e.IsSegmentBoundary());
  EXPECT_GE(e.ExclusionLevel(), 0);
  EXPECT_EQ(e.GetBeginSample(), 100);
  // A copy is independent.
  ecEvent c = e;
  c.SetEventName("other");
  EXPECT_EQ(e.GetEventName(), "Boundary");
}

TEST(EventList, SortIsStableByBeginThenEnd) {
  ecEventList l;
  l.AppendOneEvent(Ev("c", 30, 30));
  l.AppendOneEvent(Ev("a1", 10, 20));
  l.AppendOneEvent(Ev("b", 10, 12));
  l.AppendOneEvent(Ev("a2", 10, 20));
  l.AppendOneEvent(Ev("z", -5, 0));
  l.SortEventListInTimelyOrder("");
  // Begin decides first, so "z" at -5 leads. Of the three that begin at 10, "b" ends at 12 and
  // precedes those ending at 20; "a1" and "a2" tie on both keys and keep their order of appending.
  const std::vector<std::string> expected = {"z", "b", "a1", "a2", "c"};
  ASSERT_EQ(l.GetNumEvents(), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(l.GetEvent(i).GetEventName(), expected[static_cast<std::size_t>(i)]);
}

TEST(EventList, AppendCopiesAndReadPositionWalksTheList) {
  ecEventList l;
  ecEvent e = Ev("x", 1, 1);
  l.AppendOneEvent(e);
  // The same object is renamed and appended again. Had the list kept a reference, both entries
  // would now read "y".
  e.SetEventName("y");
  l.AppendOneEvent(e);
  EXPECT_EQ(l.GetEvent(0).GetEventName(), "x");
  std::vector<std::string> seen;
  while (ecEvent* p = l.GetNextEvent(false)) seen.push_back(p->GetEventName());
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(l.GetNextEvent(false), nullptr);  // stays at the end
  l.ResetReadPosition();
  // This call already consumes "x", which is why the next one yields "y".
  ASSERT_NE(l.GetNextEvent(false), nullptr);
  EXPECT_EQ(l.GetNextEvent(false)->GetEventName(), "y");
  l.Clear();
  EXPECT_EQ(l.GetNumEvents(), 0);
  EXPECT_EQ(l.GetNextEvent(false), nullptr);
  l.AppendOneEvent(Ev("n", 0, 0));
  EXPECT_NE(l.GetNextEvent(false), nullptr);  // Clear rewound the read position
}

TEST(EventList, OverlapWithExcludedStretches) {
  ecEventList l;
  // Both ends belong to the stretch, so samples 100 and 199 are themselves excluded.
  l.AppendOneEvent(Ev("bad", 100, 199, 0));
  l.AppendOneEvent(Ev("stim", 300, 300));      // not excluded
  l.AppendOneEvent(Ev("blink", 500, 510, 2));  // any level >= 0 excludes
  ecEvent b("", 700, 700);
  b.SetSegmentBoundaryDefaults();
  l.AppendOneEvent(b);
  struct Case {
    int iFirst, iLast;
    bool bExpected;
  };
  // Pairs one sample apart probe the inclusive ends: 0..99 misses the stretch at 100..199 and
  // 0..100 touches it, while 200..499 starts just past it. 511..699 fits exactly between the blink
  // and the boundary at 700, which counts because its defaults set an exclusion level of at least
  // 0.
  const Case cases[] = {
      {0, 99, false},    {0, 100, true},    {199, 250, true},  {200, 499, false}, {150, 160, true},
      {50, 250, true},   {300, 300, false}, {511, 699, false}, {505, 505, true},  {700, 700, true},
      {699, 699, false}, {250, 200, false},  // reversed bounds mean the same stretch
  };
  for (const Case& c : cases)
    EXPECT_EQ(l.IsOverlappingExclude(c.iFirst, c.iLast, false), c.bExpected)
        << c.iFirst << ".." << c.iLast;
  EXPECT_FALSE(ecEventList().IsOverlappingExclude(0, 1000));
}

TEST(EventList, OneSegmentBoundaryPerSampleIsKept) {
  auto boundary = [](const std::string& s, int b, int e) {
    ecEvent x(s, b, e);
    x.SetSegmentBoundaryDefaults();
    // The name is set last because the boundary defaults replace it with "Boundary".
    x.SetEventName(s);
    return x;
  };
  ecEventList l;
  l.AppendOneEvent(Ev("stim", 100, 100));
  l.AppendOneEvent(boundary("New Segment", 6000, 6000));
  l.AppendOneEvent(Ev("bad", 6000, 6010, 0));  // an ordinary excluded stretch stays
  l.AppendOneEvent(boundary("boundary", 6000, 6004));
  l.AppendOneEvent(Ev("stim", 6100, 6100));
  // Appended out of time order and with other events in between, so merging has to match
  // boundaries by begin sample and not by neighbouring places in the list.
  l.AppendOneEvent(boundary("Boundary", 6000, 6002));
  l.AppendOneEvent(boundary("Boundary", 9000, 9000));
  ecEvent inert = boundary("Boundary", 9000, 9000);  // flagged but not excluded: no boundary
  inert.SetExclusionLevel(-1);
  l.AppendOneEvent(inert);
  ecEvent inert2 = inert;
  inert2.SetSamples(12000, 12000);
  l.AppendOneEvent(inert2);
  l.AppendOneEvent(inert2);
  // Moves the read position off the start, so that the check after the merge can show it was
  // reset.
  ASSERT_NE(l.GetNextEvent(), nullptr);
  // The boundaries 6000..6004 and 6000..6002 fold into "New Segment", whose end grows from 6000 to
  // 6004. The one at 9000 shares its sample only with an inert event, so it stays, and ten events
  // become eight.
  EXPECT_EQ(l.MergeCoincidentBoundaries(), 2);
  std::vector<std::string> got;
  // Packs each event into one string, with "|" for the boundary flag and "x" for excluded, so a
  // mismatch prints the whole list at once.
  for (const ecEvent& e : l.Events())
    got.push_back(e.GetEventName() + "@" + std::to_string(e.GetBeginSample()) + ".." +
                  std::to_string(e.GetEndSample()) + (e.IsSegmentBoundary() ? "|" : "") +
                  (e.ExclusionLevel() >= 0 ? "x" : ""));
  // The first keeps its place and name and reaches as far as the longest.
  EXPECT_EQ(got, (std::vector<std::string>{"stim@100..100", "New Segment@6000..6004|x",
                                           "bad@6000..6010x", "stim@6100..6100",
                                           "Boundary@9000..9000|x", "Boundary@9000..9000|",
                                           "Boundary@12000..12000|", "Boundary@12000..12000|"}));
  ASSERT_NE(l.GetNextEvent(), nullptr);
  EXPECT_EQ(l.GetNextEvent()->GetEventName(), "New Segment");  // read from the start again
  // A second pass finds nothing left to merge.
  EXPECT_EQ(l.MergeCoincidentBoundaries(), 0);
  EXPECT_EQ(l.GetNumEvents(), 8);
}

TEST(EventFile, WriteThenReadGivesTheSameEvents) {
  TempDir dir;
  ecEventList l;
  // 512.5 has an exact binary form, so the rate can be compared for equality after passing through
  // text.
  l.SetSamplingRate(512.5f);
  ecEvent a("Stim A", 5000, 5000);
  a.SetType(2);
  a.SetCode(16);
  a.SetMask(0xFFFF);
  l.AppendOneEvent(a);
  l.AppendOneEvent(Ev("muscle artefact", 6000, 6400, 1));
  ecEvent b("", 9000, 9000);
  b.SetSegmentBoundaryDefaults();
  l.AppendOneEvent(b);
  l.AppendOneEvent(Ev("", 9500, 9500));                        // unnamed
  // Written raw, a tab would add a field and a line end would split the record, so reading back
  // would fail or give other events.
  l.AppendOneEvent(Ev("tab\there\nnew\\line\r", 9600, 9700));  // characters that must be escaped
  // The outer spaces must survive in a name even though Read tolerates them around numbers. The
  // samples cover a negative begin and the largest 32-bit int.
  ecEvent big("  spaced  ", -3, 2147483647);
  big.SetType(-1);
  big.SetCode(123456789);
  l.AppendOneEvent(big);
  const std::string f = dir.File("run.evt");
  ASSERT_TRUE(l.Write(f));

  ecEventList r;
  r.AppendOneEvent(Ev("old", 1, 1));
  // With an old event and a moved read position, the checks below show that Read replaces the
  // contents instead of adding to them.
  r.GetNextEvent();
  r.Read(f);
  EXPECT_EQ(r.GetSamplingRate(), 512.5f);
  ASSERT_EQ(r.GetNumEvents(), l.GetNumEvents());
  for (int i = 0; i < l.GetNumEvents(); ++i) {
    const ecEvent &x = l.GetEvent(i), &y = r.GetEvent(i);
    EXPECT_EQ(y.GetEventName(), x.GetEventName()) << i;
    EXPECT_EQ(y.GetBeginSample(), x.GetBeginSample()) << i;
    EXPECT_EQ(y.GetEndSample(), x.GetEndSample()) << i;
    EXPECT_EQ(y.GetType(), x.GetType()) << i;
    EXPECT_EQ(y.GetCode(), x.GetCode()) << i;
    EXPECT_EQ(y.GetMask(), x.GetMask()) << i;
    EXPECT_EQ(y.ExclusionLevel(), x.ExclusionLevel()) << i;
    EXPECT_EQ(y.IsSegmentBoundary(), x.IsSegmentBoundary()) << i;
  }
  ASSERT_NE(r.GetNextEvent(), nullptr);
  EXPECT_EQ(r.GetEvent(0).GetEventName(), "Stim A");  // read position starts over
}

TEST(EventFile, LayoutIsTheDocumentedTabSeparatedText) {
  TempDir dir;
  ecEventList l;
  l.SetSamplingRate(250.0f);
  ecEvent a("Stim A", 1250, 1250);
  a.SetType(2);
  l.AppendOneEvent(a);
  ecEvent b("x", 3000, 3000);
  b.SetSegmentBoundaryDefaults();
  l.AppendOneEvent(b);
  const std::string f = dir.File("layout.evt");
  ASSERT_TRUE(l.Write(f));
  // Compares every byte, so a failure here means the file format changed. The mask 0xFF00 appears
  // in decimal as 65280, and the boundary carries its default name and level 0 in place of "x" and
  // -1.
  EXPECT_EQ(ReadText(f),
            "# ervm events\trate\t250\n"
            "name\tbegin\tend\ttype\tcode\tmask\texclusion\tboundary\n"
            "Stim A\t1250\t1250\t2\t0\t65280\t-1\t0\n"
            "Boundary\t3000\t3000\t0\t0\t65280\t0\t1\n");
  // An empty list still writes both header lines and reads back empty.
  ecEventList e;
  // Reuses the path of the earlier file, so the lines of that file must be gone as well. The unset
  // rate is written and read back as 0, which Read accepts although it refuses negative rates.
  ASSERT_TRUE(e.Write(f));
  ecEventList r;
  r.AppendOneEvent(Ev("old", 1, 1));
  r.Read(f);
  EXPECT_EQ(r.GetNumEvents(), 0);
  EXPECT_EQ(r.GetSamplingRate(), 0.0f);
}

TEST(EventFile, ReadAcceptsCrlfBlankLinesBomAndLongNames) {
  TempDir dir;
  // Far longer than a typical fixed line buffer, so a reader that cuts lines would lose part of
  // the name or the fields behind it.
  const std::string sLong(100000, 'n');
  const std::string f = dir.File("crlf.evt");
  // Besides the byte order mark and line ends, this covers padding around a number (" 10 ") and an
  // explicit plus sign ("+2"). The blank line must neither count as an event nor be refused for
  // having too few fields.
  WriteText(f,
            "\xEF\xBB\xBF# ervm events\trate\t1000\r\n"
            "name\tbegin\tend\ttype\tcode\tmask\texclusion\tboundary\r\n"
            "\r\n"
            "A b\t 10 \t20\t+2\t0\t65280\t-1\t0\r\n" +
                sLong +
                "\t30\t30\t0\t0\t0\t3\t0\r\n"
                "last\t40\t40\t0\t0\t0\t-1\t1");  // no final line end
  ecEventList r;
  r.Read(f);
  EXPECT_EQ(r.GetSamplingRate(), 1000.0f);
  ASSERT_EQ(r.GetNumEvents(), 3);
  EXPECT_EQ(r.GetEvent(0).GetEventName(), "A b");
  EXPECT_EQ(r.GetEvent(0).GetBeginSample(), 10);
  EXPECT_EQ(r.GetEvent(0).GetType(), 2);
  EXPECT_EQ(r.GetEvent(1).GetEventName(), sLong);
  EXPECT_EQ(r.GetEvent(1).ExclusionLevel(), 3);
  // Its exclusion level is -1, so this also shows that IsSegmentBoundary reports the flag alone.
  EXPECT_TRUE(r.GetEvent(2).IsSegmentBoundary());
}

TEST(EventFile, MalformedContentIsRejectedNamingFileAndLine) {
  TempDir dir;
  const std::string head =
      "# ervm events\trate\t250\nname\tbegin\tend\ttype\tcode\tmask\texclusion\tboundary\n";
  const std::string good = "ok\t1\t1\t0\t0\t0\t-1\t0\n";
  struct Case {
    const char* sWhat;
    std::string sText;
    std::string sExpected;  // message after "[ecEventList::Read] <file>, "
  };
  // The cases go from the header to single fields. 99999999999 does not fit a 32-bit int and must
  // be refused, not wrapped. The binary case passes its length of 4 explicitly, because its
  // leading zero byte would otherwise end the string at once and repeat the empty file case.
  const Case cases[] = {
      {"empty file", "", ": not an event file (header lines missing)"},
      {"no column line", "# ervm events\trate\t250\n",
       ": not an event file (header lines missing)"},
      {"foreign file", "Name Begin End\n", ", line 1: not an event file"},
      {"bad rate", "# ervm events\trate\tfast\n", ", line 1: invalid sampling rate \"fast\""},
      {"negative rate", "# ervm events\trate\t-5\n", ", line 1: invalid sampling rate \"-5\""},
      {"wrong columns", "# ervm events\trate\t250\nname\tbegin\tend\n",
       ", line 2: unexpected column header"},
      {"too few fields", head + good + "x\t1\t2\n", ", line 4: 3 fields where 8 are expected"},
      {"too many fields", head + "x\t1\t1\t0\t0\t0\t-1\t0\textra\n",
       ", line 3: 9 fields where 8 are expected"},
      {"text begin", head + "x\tone\t1\t0\t0\t0\t-1\t0\n",
       ", line 3: invalid begin sample \"one\""},
      {"trailing junk", head + "x\t1\t1x\t0\t0\t0\t-1\t0\n", ", line 3: invalid end sample \"1x\""},
      {"overflow", head + "x\t1\t99999999999\t0\t0\t0\t-1\t0\n",
       ", line 3: invalid end sample \"99999999999\""},
      {"end before begin", head + "x\t5\t4\t0\t0\t0\t-1\t0\n",
       ", line 3: end sample 4 before begin sample 5"},
      {"float type", head + "x\t1\t1\t2.5\t0\t0\t-1\t0\n", ", line 3: invalid type \"2.5\""},
      {"empty code", head + "x\t1\t1\t0\t\t0\t-1\t0\n", ", line 3: invalid code \"\""},
      {"exclusion below -1", head + "x\t1\t1\t0\t0\t0\t-2\t0\n",
       ", line 3: invalid exclusion level \"-2\""},
      {"boundary 2", head + "x\t1\t1\t0\t0\t0\t-1\t2\n", ", line 3: invalid boundary flag \"2\""},
      {"bad escape", head + "x\\q\t1\t1\t0\t0\t0\t-1\t0\n",
       ", line 3: invalid escape sequence in the name"},
      {"unfinished escape", head + "x\\\t1\t1\t0\t0\t0\t-1\t0\n",
       ", line 3: invalid escape sequence in the name"},
      {"binary junk", std::string("\0\x01\xff\n", 4), ", line 1: not an event file"},
  };
  const std::string f = dir.File("bad.evt");
  for (const Case& c : cases) {
    WriteText(f, c.sText);
    ecEventList l;
    // A known rate and event make any partial update visible, even where a good line comes before
    // the faulty one, so Read may change the list only once the whole file has been accepted.
    l.SetSamplingRate(99.0f);
    l.AppendOneEvent(Ev("keep", 7, 7));
    try {
      l.Read(f);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.sWhat << ": no error";
    } catch (const ecError& e) {
      // Searching backwards from position 0 can match only at the very start, so this tests the
      // beginning of the message and allows further text after it.
      EXPECT_EQ(std::string(e.what()).rfind("[ecEventList::Read] " + f + c.sExpected, 0), 0u)
          << c.sWhat << ": " << e.what();
    }
    // A failed read leaves the list as it was.
    ASSERT_EQ(l.GetNumEvents(), 1) << c.sWhat;
    EXPECT_EQ(l.GetEvent(0).GetEventName(), "keep");
    EXPECT_EQ(l.GetSamplingRate(), 99.0f);
  }
}

TEST(EventFile, MissingFileOrFolderFails) {
  TempDir dir;
  ecEventList l;
  // Write does not create missing folders; it reports failure.
  EXPECT_FALSE(l.Write(dir.File("no/such/folder/x.evt")));
  try {
    l.Read(dir.File("absent.evt"));
    ADD_FAILURE() << "no error";
  } catch (const ecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[ecEventList::Read] Unable to open " + dir.File("absent.evt") + " for reading");
  }
}

TEST(EventFile, WriteRefusesAnEventEndingBeforeItBegins) {
  TempDir dir;
  const std::string f = dir.File("x.evt");
  WriteText(f, "previous");
  ecEventList l;
  l.AppendOneEvent(Ev("ok", 1, 1));
  // The invalid event follows a valid one, so Write must check the whole list before it opens the
  // file, since opening for writing would already wipe the old text.
  l.AppendOneEvent(Ev("backwards", 10, 5));
  EXPECT_FALSE(l.Write(f));
  EXPECT_EQ(ReadText(f), "previous");  // nothing overwritten
}

TEST(MultiEventTrial, HoldsCopiesOfItsEventsInOrder) {
  ecMultiEventTrialList list;
  ecMultiEventTrial t;
  ecEvent a = Ev("A", 10, 10);
  t.AppendEvent(a);
  t.AppendEvent(Ev("B", 20, 20));
  t.iStart = 5;
  t.iEnd = 30;
  // Renamed after it was appended but before the trial joins the list, so the "A" found below
  // shows that the trial took its own copy.
  a.SetEventName("changed");
  list.Append(t);
  ASSERT_EQ(list.GetNumTrials(), 1);
  ASSERT_EQ(list[0].GetNumEvents(), 2);
  EXPECT_EQ(list[0].vEvents[0].GetEventName(), "A");
  EXPECT_EQ(list[0].vEvents[1].GetBeginSample(), 20);
  EXPECT_EQ(list[0].iEnd, 30);
  list.Clear();
  EXPECT_EQ(list.GetNumTrials(), 0);
}
