// Host event lists made from a sequence, and sequences read back from their
// event-list text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ecEventList.h"
#include "sequence/SequenceFixture.h"

using namespace seqtest;

TEST(SequenceEventList, EventsStartFiveSecondsInAndFollowOneSoaApart) {
  ecVtx_S3Gen gen;
  gen.vEvent = {Vtx_Event(0, 1.0f, "first"), Vtx_Event(1, 2.0f, "second")};
  ecEventList list;
  list.SetSamplingRate(250.0f);
  list.AppendOneEvent(ecEvent("stale", 1, 1));
  // The first event lies at 5 s, sample 5 * 250 = 1250. Its SOA of 1 s puts the second at 6 s,
  // sample 1500. The last SOA places no event but counts in the returned time: 6 + 2 = 8 s.
  EXPECT_EQ(gen.Make_ecEventList(&list), 8.0f);
  ASSERT_EQ(list.GetNumEvents(), 2);  // cleared first
  const int samples[] = {1250, 1500};
  const char* names[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    const ecEvent& e = list.GetEvent(i);
    EXPECT_EQ(e.GetEventName(), names[i]);
    EXPECT_EQ(e.GetBeginSample(), samples[i]);
    // An event marks an instant, so it begins and ends on the same sample.
    EXPECT_EQ(e.GetEndSample(), samples[i]);
    EXPECT_EQ(e.GetType(), 6);
    EXPECT_EQ(e.GetMask(), 0xFFFF);
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.ExclusionLevel(), -1);
  }
}

TEST(SequenceEventList, SamplesRoundToTheNearestSample) {
  ecVtx_S3Gen gen;
  // The SOAs add up to 5.0021 s and 5.004 s. If the second sum falls slightly short in floating
  // point, cutting off the fraction would give 5003 instead of 5004.
  gen.vEvent = {Vtx_Event(0, 0.0021f), Vtx_Event(0, 0.0019f), Vtx_Event(0, 1.0f)};
  ecEventList list;
  list.SetSamplingRate(1000.0f);
  const float t = gen.Make_ecEventList(&list);
  ASSERT_EQ(list.GetNumEvents(), 3);
  EXPECT_EQ(list.GetEvent(0).GetBeginSample(), 5000);
  EXPECT_EQ(list.GetEvent(1).GetBeginSample(), 5002);  // 5002.1
  EXPECT_EQ(list.GetEvent(2).GetBeginSample(), 5004);  // 5004.0
  EXPECT_FLOAT_EQ(t, 6.004f);
  EXPECT_TRUE(list.GetEvent(0).GetEventName().empty());  // generated events are unnamed
}

TEST(SequenceEventList, RejectsMissingListBadRateAndUnplaceableTimes) {
  ecVtx_S3Gen gen;
  gen.vEvent = {Vtx_Event(0, 1.0f)};
  EXPECT_EQ(ErrorOf([&] { gen.Make_ecEventList(nullptr); }),
            "[ecVtx_S3Gen::Make_ecEventList] Technical error (pEventList==NULL)");
  // NaN is listed because a plain test for "zero or less" is false for it and would let it
  // through.
  for (float fRate : {0.0f, -250.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ecEventList list;
    list.SetSamplingRate(fRate);
    list.AppendOneEvent(ecEvent("kept", 1, 1));
    EXPECT_EQ(ErrorOf([&] { gen.Make_ecEventList(&list); }),
              "[ecVtx_S3Gen::Make_ecEventList] Invalid sampling rate");
    // The rate is checked before the list is cleared, so a refused call leaves the caller's events
    // in place.
    EXPECT_EQ(list.GetNumEvents(), 1);
  }
  // The second event would lie about 1e9 s in, which at 1000 samples per second is about 1e12 and
  // far beyond an int.
  gen.vEvent = {Vtx_Event(0, 1e9f), Vtx_Event(0, 1.0f)};
  ecEventList list;
  list.SetSamplingRate(1000.0f);
  EXPECT_PRED2(StartsWith, ErrorOf([&] { gen.Make_ecEventList(&list); }),
               "[ecVtx_S3Gen::Make_ecEventList] Event time 1000000000");
}

// ---- ReadEventList ---------------------------------------------------------

TEST(SequenceRead, ReadsNamesAndSoasAndIgnoresTheTimes) {
  ScratchDir dir;
  const std::string sFile = dir / "seq.EventList.txt";
  // The first line is skipped as a header. The times 99 and -7 fit no sequence and must do no
  // harm, and fields may be separated by tabs or any number of blanks.
  WriteAll(sFile,
           "Total number of events = 3, Total duration = 3.5 s, Events per minute = 51.4\n"
           "                   A          1.00000          1.00000\n"
           "Tone_2 0.25 99\n"
           "\tB\t2.25e0\t-7\n");
  ecVtx_S3Gen gen;
  // Differs from the 3.5 s in the header, to show that the duration is not taken from there.
  gen.fDuration = 42.0f;
  gen.ReadEventList(sFile);
  ASSERT_EQ(gen.vEvent.size(), 3u);
  const char* names[] = {"A", "Tone_2", "B"};
  const float soas[] = {1.0f, 0.25f, 2.25f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gen.vEvent[i].sName, names[i]);
    EXPECT_EQ(gen.vEvent[i].fSOA, soas[i]);
    // The text holds names but no type numbers, so a sequence read back has type 0 throughout.
    EXPECT_EQ(gen.vEvent[i].iType, 0);
  }
  EXPECT_EQ(gen.fDuration, 42.0f);  // left as it was
}

struct LineEndingCase {
  const char* sWhat;
  std::string sText;
  std::size_t nEvents;
};

TEST(SequenceRead, ToleratesLineEndingsAndTrailingBlankLines) {
  // Blank lines are skipped wherever they stand, also between events. With CRLF the carriage
  // return stays next to the last number and must not make that field unreadable.
  const LineEndingCase cases[] = {
      {"no final line break", "header\nA 1 1\nB 2 3", 2},
      {"CRLF", "header\r\nA 1 1\r\nB 2 3\r\n", 2},
      {"trailing blank lines", "header\nA 1 1\nB 2 3\n\n   \n", 2},
      {"blank line inside", "header\nA 1 1\n\nB 2 3\n", 2},
      {"extra fields ignored", "header\nA 1 1 extra words\n", 1},
  };
  for (const LineEndingCase& c : cases) {
    ScratchDir dir;
    const std::string sFile = dir / "seq.txt";
    WriteAll(sFile, c.sText);
    ecVtx_S3Gen gen;
    gen.ReadEventList(sFile);
    ASSERT_EQ(gen.vEvent.size(), c.nEvents) << c.sWhat;
    EXPECT_EQ(gen.vEvent[0].sName, "A") << c.sWhat;
    EXPECT_EQ(gen.vEvent[0].fSOA, 1.0f) << c.sWhat;
    // The last case has a single event, so index 1 would be out of range.
    if (c.nEvents > 1) {
      EXPECT_EQ(gen.vEvent[1].fSOA, 2.0f) << c.sWhat;
    }
  }
}

TEST(SequenceRead, LinesOfAnyLengthAreReadWhole) {
  ScratchDir dir;
  const std::string sFile = dir / "long.txt";
  // The header, this name and the trailing blanks are each thousands of characters long. A reader
  // with a fixed line buffer would split them and take the rest for another line.
  const std::string sLongName(5000, 'n');
  WriteAll(sFile, "H" + std::string(3000, 'h') + "\n" + sLongName + " 0.5 0.5\nB 1.5 2.0" +
                      std::string(2500, ' ') + "\n");
  ecVtx_S3Gen gen;
  gen.ReadEventList(sFile);
  ASSERT_EQ(gen.vEvent.size(), 2u);
  EXPECT_EQ(gen.vEvent[0].sName, sLongName);
  EXPECT_EQ(gen.vEvent[0].fSOA, 0.5f);
  EXPECT_EQ(gen.vEvent[1].sName, "B");
  EXPECT_EQ(gen.vEvent[1].fSOA, 1.5f);
}

TEST(SequenceRead, FilesWithoutEventsFailAndLeaveTheSequence) {
  // The cases are no line at all, a header with and without a line break, and a header followed by
  // blank lines only.
  const char* texts[] = {"", "Total number of events = 0, Total duration = 0.000000 s\n",
                         "header only, no line break", "header\n\n  \n"};
  for (const char* sText : texts) {
    ScratchDir dir;
    const std::string sFile = dir / "empty.txt";
    WriteAll(sFile, sText);
    ecVtx_S3Gen gen;
    gen.vEvent = {Vtx_Event(1, 3.0f, "kept")};
    EXPECT_PRED2(StartsWith, ErrorOf([&] { gen.ReadEventList(sFile); }),
                 "[ecVtx_S3Gen::ReadEventList] No events")
        << "'" << sText << "'";
    // The old events survive when the file yields none, unlike after a bad line in the next test.
    ASSERT_EQ(gen.vEvent.size(), 1u);
    EXPECT_EQ(gen.vEvent[0].sName, "kept");
  }
}

TEST(SequenceRead, LinesWithoutThreeFieldsFailAndKeepTheEventsReadBefore) {
  // The third field must be a number even though its value is not used, so "A 1.0 y" fails. NaN,
  // infinity and overflow are refused as an SOA. "Two words 1.0 1.0" fails because "words" stands
  // where the SOA belongs: a name cannot contain blanks.
  const char* lines[] = {"A 1.0",     "A",         "A x 2.0",     "A 1.0 y",
                         "A nan 1.0", "A inf 1.0", "A 1e999 1.0", "Two words 1.0 1.0"};
  for (const char* sLine : lines) {
    ScratchDir dir;
    const std::string sFile = dir / "bad.txt";
    WriteAll(sFile, std::string("header\nfirst 0.5 0.5\n") + sLine + "\nlast 1 2\n");
    ecVtx_S3Gen gen;
    gen.vEvent = {Vtx_Event(1, 3.0f, "old")};
    const std::string s = ErrorOf([&] { gen.ReadEventList(sFile); });
    // Lines are counted from 1 with the header included, which puts the bad line after "first" at
    // 3.
    EXPECT_EQ(s, "[ecVtx_S3Gen::ReadEventList] Failed to read 3 fields (" + sFile + ", line 3)")
        << sLine;
    ASSERT_EQ(gen.vEvent.size(), 1u) << sLine;
    // By now the old sequence has been replaced: "old" is gone, "first" stays and "last" is not
    // reached. A caller cannot rely on the previous events after this error.
    EXPECT_EQ(gen.vEvent[0].sName, "first");
  }
}

TEST(SequenceRead, MissingFileOrFolderFailsToOpen) {
  ScratchDir dir;
  // On some systems a folder can be opened like a file and fails only when read, so it is tested
  // along with the missing file.
  for (const std::string& sFile : {dir / "missing.txt", dir.path().string()}) {
    ecVtx_S3Gen gen;
    EXPECT_EQ(ErrorOf([&] { gen.ReadEventList(sFile); }),
              "[ecVtx_S3Gen::ReadEventList] Failed to open output file " + sFile);
  }
}

TEST(SequenceRead, WrittenSequenceReadsBackWithTypeNames) {
  ScratchDir dir;
  Par_Vtx_S3Gen par = TwoTypes(0.123456f, 2.5f);
  Par_Vtx_SOADist u;
  u.sName = "dA";
  u.sType = "uniform";
  // SOAs drawn from a range have more decimals than the text keeps, which puts its rounding to the
  // test.
  u.fMin = 0.1f;
  u.fMax = 3.0f;
  par.vSOADist[0] = u;
  par.nMaxEvents = 40;
  par.nSeed = 3;
  par.sFileBase = dir / "run";
  ecVtx_S3Gen gen;
  // gen keeps a pointer to par, so par must outlive it and be complete before the events are
  // generated.
  gen.pPar = &par;
  gen.GenerateEvents();
  gen.WriteEvents();
  ecVtx_S3Gen back;
  back.ReadEventList(par.sFileBase + ".EventList.txt");
  ASSERT_EQ(back.vEvent.size(), gen.vEvent.size());
  for (std::size_t i = 0; i < gen.vEvent.size(); ++i) {
    // The file carries the name of each event's type, found through iType. back has no parameters
    // set, so its names can only come from the text.
    EXPECT_EQ(back.vEvent[i].sName, par.vEventType[gen.vEvent[i].iType].sName);
    // With five decimals in the text, rounding shifts an SOA by at most half of 0.00001, which is
    // 5e-6. The differences do not add up, since each SOA is read by itself.
    EXPECT_NEAR(back.vEvent[i].fSOA, gen.vEvent[i].fSOA, 5e-6);
    EXPECT_EQ(back.vEvent[i].iType, 0);
  }
}
