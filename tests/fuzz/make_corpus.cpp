// Writes the seed corpora of the fuzz targets from files the library itself
// writes (event files, sequence lists, parameter records, average files and
// continuous file sets), plus a few hand-made BIDS, BrainVision and EDF/BDF
// files, which the library reads but does not write.
//
//   fuzz_make_corpus tests/fuzz/corpus
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "host/ecEventList.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "host/params/ecChannelGroupingScheme.h"
#include "host/params/ecmlPar_Vtx_ExSim.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"
#include "sequence/ecVtx_S3Gen.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecCntWriter.h"

namespace fs = std::filesystem;

namespace {

// Both folders are set once in main, before the first builder runs. Seed puts its files in one
// subfolder of gOut per fuzz target.
fs::path gOut;
// The library's writers put their files here. Its path must not end up in a seed, so Seed swaps it
// for a fixed name.
fs::path gWork;

// Reads in binary mode so that line ends and zero bytes arrive unchanged. A file that cannot be
// opened ends the program, since an empty seed would otherwise be written without notice.
std::string Slurp(const fs::path& p) {
  std::ifstream is(p, std::ios::binary);
  if (!is) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  // The extra parentheses around the first iterator keep the compiler from taking this for a
  // function declaration.
  return std::string((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
}

// Declared ahead because Seed uses it before its definition.
void ReplaceAll(std::string& s, const std::string& a, const std::string& b);

// Takes the bytes by value, because it edits its own copy while the caller may go on using the
// original, as EventLists does.
void Seed(const std::string& sTarget, const std::string& sName, std::string sBytes) {
  // The writers record the folder they wrote to; a fixed one keeps the seeds
  // the same from one run of this program to the next.
  ReplaceAll(sBytes, gWork.string() + "/", "results/");
  const fs::path dir = gOut / sTarget;
  fs::create_directories(dir);
  std::ofstream os(dir / sName, std::ios::binary | std::ios::trunc);
  os << sBytes;
  if (!os) {
    std::fprintf(stderr, "cannot write %s\n", (dir / sName).c_str());
    std::exit(1);
  }
}

// Puts the separator between parts and none after the last, so one part comes out unchanged. The
// flag, rather than a test for an empty s, decides when to add it: an empty first part still gets
// its separator, and the parts after it keep their positions.
std::string Joined(std::initializer_list<std::string> parts) {
  std::string s;
  bool bFirst = true;
  for (const std::string& p : parts) {
    if (!bFirst) s += ervm_fuzz::kPartSeparator;
    s += p;
    bFirst = false;
  }
  return s;
}

void ReplaceAll(std::string& s, const std::string& a, const std::string& b) {
  // The search goes on behind the inserted text, not at its start. With "\n" replaced by "\r\n" it
  // would otherwise find the new "\n" again and never end. The search text must not be empty,
  // since that matches at every position.
  for (auto i = s.find(a); i != std::string::npos; i = s.find(a, i + b.size())) s.replace(i, a.size(), b);
}

// Four events shared by the event list seeds and the continuous recording. The last one ends at
// sample 34 and the rate is 250 Hz, which must stay within the 40 samples and equal the rate that
// Continuous sets.
ecEventList SomeEvents() {
  ecEventList list;
  list.SetSamplingRate(250.0f);
  ecEvent a("Stim A", 5, 5);
  a.SetType(2);
  a.SetMask(65280);
  list.AppendOneEvent(a);
  // The name holds a tab, a backslash and a line break, so the writer has to carry through a text
  // file the very characters that could split a field or a line.
  ecEvent blink("blink\twith tab \\ and\nbreak", 12, 20);
  blink.SetExclusionLevel(0);
  list.AppendOneEvent(blink);
  ecEvent b("Boundary", 30, 30);
  b.SetExclusionLevel(0);
  b.SetSegmentBoundary(true);
  list.AppendOneEvent(b);
  ecEvent c("resp", 33, 34);
  c.SetCode(-7);
  list.AppendOneEvent(c);
  return list;
}

// Writes both lists to the same path, so the first text is read back before the empty list
// replaces it.
void EventLists() {
  ecEventList list = SomeEvents();
  const fs::path p = gWork / "list.evt";
  if (!list.Write(p.string())) std::exit(1);
  const std::string s = Slurp(p);
  Seed("event_list", "four_events.evt", s);
  // The UTF-8 byte order mark goes in front and each line end becomes CR LF, giving the same
  // events in the form some Windows editors save.
  std::string crlf = "\xEF\xBB\xBF" + s;
  ReplaceAll(crlf, "\n", "\r\n");
  Seed("event_list", "bom_crlf.evt", crlf);
  ecEventList empty;
  if (!empty.Write(p.string())) std::exit(1);
  Seed("event_list", "empty.evt", Slurp(p));
}

// The file base in par decides where WriteEvents puts its list: "seq" becomes "seq.EventList.txt".
// The generator keeps a pointer to par, so par must outlive its use.
void Sequences() {
  Par_Vtx_S3Gen par;
  par.sFileBase = (gWork / "seq").string();
  Par_Vtx_EventType a, b;
  a.sName = "A";
  b.sName = "Tone_B";
  par.vEventType = {a, b};
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  gen.vEvent = {Vtx_Event(0, 1.0f), Vtx_Event(1, 0.5f), Vtx_Event(0, 0.25f), Vtx_Event(1, 1.75f)};
  // The duration is set by hand and equals the sum of the SOAs: 1.0 + 0.5 + 0.25 + 1.75 = 3.5.
  gen.fDuration = 3.5f;
  gen.WriteEvents();
  Seed("sequence_events", "four.EventList.txt", Slurp(gWork / "seq.EventList.txt"));
  // Keeps just the first event, whose SOA of 1.0 is then the whole duration. The second write
  // replaces the first list, which has already been read.
  gen.vEvent.resize(1);
  gen.fDuration = 1.0f;
  gen.WriteEvents();
  Seed("sequence_events", "one.EventList.txt", Slurp(gWork / "seq.EventList.txt"));
}

template <class T>
std::string Text(const T& rec) {
  std::ostringstream os;
  rec.WriteXml(os);
  return os.str();
}

// Fills the parameter records with values that differ from one another and refer to each other by
// name, so that the seeds show the fuzzer nested elements, lists and cross references.
void Records() {
  ecmlPar_Vtx_VolterraK v;
  v.sOutputDir = "out/";
  // The characters <, > and & have a meaning in tagged text, so the writer must escape them here.
  v.sOutputName = "run<1>&co";
  v.fPadding = 0.25f;
  v.nRepl = 20;
  v.bKappaWeighting = true;
  v.vsChannel = {"Cz", "Pz"};
  Par_Vtx_InputVariable iv;
  iv.sName = "stim";
  iv.sEventNames = "S1;S2";
  iv.fSignal = 0.1f;
  v.vInputVariable = {iv};
  Par_Vtx_BasisFunctions bf;
  bf.sName = "lag";
  bf.sType = "laguerre";
  bf.fStopLatency = 0.8f;
  bf.nFunctions = 6;
  v.vBasisFunctions = {bf};
  Par_Vtx_Kernel k;
  k.sName = "k2";
  k.nStage = 1;
  k.nOrder = 2;
  // These names point to the sName of the records above, "stim" and "lag". The kernel has order 2
  // and lists two of each; using the same one twice is allowed.
  k.vsInputVariable = {"stim", "stim"};
  k.vsBasisFunctions = {"lag", "lag"};
  k.vfAnchor = {0.5f};
  v.vKernel = {k};
  Seed("params", "volterra.xml", Text(v));

  Par_Vtx_S3Gen s;
  s.nSeed = 7;
  s.nMaxEvents = 100;
  Par_Vtx_SOADist d;
  d.sName = "d";
  d.sType = "uniform";
  d.fMin = 0.5f;
  d.fMax = 1.5f;
  s.vSOADist = {d};
  Par_Vtx_EventType t;
  t.sName = "A";
  t.sSOADist = "d";
  // The same type is entered twice, which gives the two entries that the cumulative tables below
  // have room for.
  s.vEventType = {t, t};
  s.pfInitialCum = {0.5f, 1.0f};
  // The running sum goes over the outer index: at each inner position the values climb from 0.5 to
  // 1.0, as they do in pfInitialCum. Two equal chances of 0.5 give these numbers.
  s.p2fTransitionCum = {{0.5f, 0.5f}, {1.0f, 1.0f}};
  Par_Vtx_Trial tr;
  tr.sName = "trial";
  s.vTrial = {tr};
  Seed("params", "sequence.xml", Text(s));

  ecmlPar_Vtx_ExSim x;
  x.sTask = "RndCorrTest";
  x.vfSigma = {0.1f, 0.2f};
  ecChannelGroupingScheme g;
  ecChannelGroup grp;
  grp.sName = "left";
  grp.vsChannel = {"F3", "C3"};
  g.vGroup = {grp};
  // Two records in one text. The params target tries each of its record types on the same input,
  // so one seed reaches both readers.
  Seed("params", "exsim_groups.xml", Text(x) + Text(g));

  // The tag reader: first line the element name, then the text.
  Seed("xml", "record_items.txt", "item\n" + Text(v));
  // Each element tries another form of content: blanks around a number, a sign with an exponent,
  // an element inside one of the same name, the largest 32-bit unsigned value (too large for a
  // signed int), a truth value and escaped characters.
  Seed("xml", "nested.txt", "a\n<a> 12 </a><a>+2.5e3</a><a><a>4294967295</a></a><a>true</a><a>&lt;&amp;&gt;</a>");
}

// Initialize has to come first, as it sets the sizes of the data and channel name arrays filled
// after it. The data are indexed by channel, then sample, the other way round from ecCntWriter in
// Continuous. Each value is a multiple of 0.5 and so exact in a float: channel 1, sample 2 gives
// 12 * 0.5 - 3 = 3.
void Averages() {
  ecAvgWriter w;
  w.Initialize(3, 8, 500.0f, -0.004f);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 8; ++k) w.p2fData[c][k] = static_cast<float>(c * 10 + k) * 0.5f - 3.0f;
  w.psChannel[0] = "Fz";
  w.psChannel[1] = "C<z>";
  w.psChannel[2] = "Pz";
  const std::string base = (gWork / "avg").string();
  w.Write(base, false);
  const std::string sHeader = Slurp(base + ".bin.vexa_hdr");
  Seed("avg_file", "binary.avg", Joined({sHeader, Slurp(base + ".bin")}));
  Seed("xml", "header_channels.txt", "Channel\n" + sHeader);
  // The same data go out once more as text. The base name stays, but the files now end in .txt, so
  // the binary pair is not overwritten.
  w.bBinary = false;
  w.Write(base, false);
  // The fuzz target writes the data part as avg.bin whatever the format.
  std::string sText = Slurp(base + ".txt.vexa_hdr");
  ReplaceAll(sText, "avg.txt", "avg.bin");
  Seed("avg_file", "ascii.avg", Joined({sText, Slurp(base + ".txt")}));
}

void Continuous() {
  ecCntWriter w;
  w.EventList = SomeEvents();
  w.Initialize(2, 40, 250.0f);
  // Indexed by sample, then channel. Channel 0 runs from 0 to 39 and channel 1 from -20 to 19, so
  // a mix-up of the two shows in the values.
  for (int k = 0; k < 40; ++k)
    for (int c = 0; c < 2; ++c) w.p2fData[k][c] = static_cast<float>(k - 20 * c);
  w.psChannel[0] = "EEG 1";
  w.psChannel[1] = "EOG";
  const std::string base = (gWork / "cnt").string();
  w.Write(base);
  Seed("cnt_file", "two_channels.cnt",
       Joined({Slurp(base + ".bin.vexa_hdr"), Slurp(base + ".bin"), Slurp(base + ".bin.evt")}));
  // Leaves out the third part, the events, and reuses the header and data of the same write.
  Seed("cnt_file", "no_events.cnt", Joined({Slurp(base + ".bin.vexa_hdr"), Slurp(base + ".bin")}));
}

void HandMade() {
  Seed("bids_events", "onset_duration.tsv",
       "onset\tduration\ttrial_type\tresponse_time\n"
       "1.0\t0.5\tgo\t0.35\n"
       "2.25\tn/a\tstop\tn/a\n"
       "3.5\t0\tn/a\tn/a\n"
       "4.0\t1.0\tBAD_muscle\tn/a\n"
       "5.0\t0\tboundary\tn/a\n");
  // The column "sample" stands beside "onset", and the rows leave out one or the other: sample 1
  // at 0.004 s fits 250 Hz, the next row has only its sample, the last only its onset. The escape
  // \xBF ends before "onset" because "o" is no hex digit; a first column starting with a to f
  // would be drawn into it.
  Seed("bids_events", "sample_bom_crlf.tsv",
       "\xEF\xBB\xBFonset\tduration\tsample\ttrial_type\r\n"
       "0.004\t0\t1\tcue\r\n"
       "n/a\t0.2\t250\ttarget\r\n"
       "\r\n"
       "1.5\tn/a\tn/a\tcue\r\n");
  // Among the markers are an empty description, a description with two blanks, and "\1", which
  // stands for a comma in this format since a plain comma ends the field. A second "New Segment"
  // at 900 breaks the recording in the middle.
  Seed("vmrk", "markers.vmrk",
       "Brain Vision Data Exchange Marker File, Version 1.0\r\n"
       "\r\n"
       "[Common Infos]\r\n"
       "Codepage=UTF-8\r\n"
       "DataFile=run.eeg\r\n"
       "\r\n"
       "[Marker Infos]\r\n"
       "; Each entry: Mk<Marker number>=<Type>,<Description>,<Position in data points>,\r\n"
       "Mk1=New Segment,,1,1,0,20260101120000000000\r\n"
       "Mk2=Stimulus,S  1,250,1,0\r\n"
       "Mk3=Response,R\\1 2,400,1,0\r\n"
       "Mk4=Bad Interval,BAD,600,50,0\r\n"
       "Mk5=New Segment,,900,1,0\r\n"
       "Mk6=Comment,,1000,1,0\r\n");
}

// BrainVision recordings as a recording system writes them: multiplexed
// floats with markers, and vectorized 16-bit integers with a resolution.
void BrainVision() {
  // Both seeds share this header and differ in orientation, number format and resolution. The
  // sampling interval is in microseconds, so 4000 means 250 Hz. "Cz\1ref" holds a coded comma, and
  // \xC2\xB5 is the micro sign in UTF-8, matching the code page named above it.
  auto header = [](const std::string& sOrient, const std::string& sFormat, const std::string& sRes) {
    return "Brain Vision Data Exchange Header File Version 1.0\r\n\r\n[Common Infos]\r\n"
           "Codepage=UTF-8\r\nDataFile=run.eeg\r\nMarkerFile=run.vmrk\r\nDataFormat=BINARY\r\n"
           "DataOrientation=" + sOrient + "\r\nNumberOfChannels=2\r\nSamplingInterval=4000\r\n\r\n"
           "[Binary Infos]\r\nBinaryFormat=" + sFormat + "\r\n\r\n[Channel Infos]\r\n"
           "Ch1=Fp1,,"+ sRes + ",\xC2\xB5V\r\nCh2=Cz\\1ref,," + sRes + ",\xC2\xB5V\r\n";
  };
  // Markers must fit the 8 samples of the float data: the last one starts at 5 and covers 3,
  // ending at 7.
  const std::string sMarkers =
      "Brain Vision Data Exchange Marker File, Version 1.0\r\n\r\n[Marker Infos]\r\n"
      "Mk1=New Segment,,1,1,0,20260101120000000000\r\nMk2=Stimulus,S  1,3,1,0\r\n"
      "Mk3=Comment,BAD_motion,5,3,0\r\n";
  // Sixteen values for two channels make 8 samples. Multiplexed, they alternate: the first sample
  // is -1.0 for Fp1 and -0.75 for Cz.
  std::string sFloats;
  for (int i = 0; i < 16; ++i) {
    const float f = static_cast<float>(i) * 0.25f - 1.0f;
    sFloats.append(reinterpret_cast<const char*>(&f), 4);
  }
  // Vectorized, the first eight values, -700 to 0, belong to Fp1 and the next eight, 100 to 800,
  // to Cz. With the resolution of 0.1 that is -70 to 80 microvolts.
  std::string sShorts;
  for (int i = 0; i < 16; ++i) {
    const std::int16_t n = static_cast<std::int16_t>(i * 100 - 700);
    sShorts.append(reinterpret_cast<const char*>(&n), 2);
  }
  Seed("brainvision", "multiplexed_float.bv", Joined({header("MULTIPLEXED", "IEEE_FLOAT_32", "1"), sFloats, sMarkers}));
  // No marker part here, although the header still names run.vmrk.
  Seed("brainvision", "vectorized_int16.bv", Joined({header("VECTORIZED", "INT_16", "0.1"), sShorts}));
}

// EDF and BDF files as EDF+/BDF+ writers lay them out: 1 s records, the
// annotation signal last, every record's annotations starting with its
// onset. Each signal: label, samples per record, first value and step.
struct EdfSignal {
  std::string sLabel;
  int nSPR;
  int iFirst, iStep;
};

// Builds the header, then the records one after another. The number of strings in
// vRecordAnnotations sets the number of records even when sKind is empty and no annotation signal
// is added, which is why plain EDF passes empty strings.
std::string EdfFile(bool bBdf, const std::string& sKind, const std::vector<EdfSignal>& vSignal,
                    const std::vector<std::string>& vRecordAnnotations) {
  // Pads with blanks, but also cuts what is too long, so each field keeps its width and the
  // offsets behind it stay right.
  auto field = [](std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
  };
  const int nRec = static_cast<int>(vRecordAnnotations.size());
  // The annotation signal takes 60 bytes per record in both formats: 20 samples of 3 bytes or 30
  // of 2.
  const int nBytes = bBdf ? 3 : 2, nAnnSPR = bBdf ? 20 : 30;
  const bool bAnn = !sKind.empty();
  std::vector<EdfSignal> vSig = vSignal;
  // vSig holds the signals of the header, vSignal just those with data. An index of vSignal.size()
  // or more therefore means the annotation signal in the loops below.
  if (bAnn) vSig.push_back({bBdf ? "BDF Annotations" : "EDF Annotations", nAnnSPR, 0, 0});
  const std::string sMin = bBdf ? "-8388608" : "-32768", sMax = bBdf ? "8388607" : "32767";
  // The two literals stay apart because "B" is a hex digit and would be drawn into the escape
  // \xFF.
  std::string h = bBdf ? std::string("\xFF") + "BIOSEMI" : field("0", 8);
  // The fixed part of the header is 256 bytes and each signal adds 256 more, so two data signals
  // and the annotations give 256 * 4 = 1024. A changed field width would make this number wrong.
  h += field("X X X X", 80) + field("Startdate 01-JAN-2026 X X X", 80) + "01.01.26" + "12.00.00" +
       field(std::to_string(256 * (vSig.size() + 1)), 8) +
       field(bAnn ? sKind : (bBdf ? "24BIT" : ""), 44) + field(std::to_string(nRec), 8) +
       field("1", 8) + field(std::to_string(vSig.size()), 4);
  // EDF stores one field for all signals before the next field, hence a loop per field. Joining
  // the loops would mix up the header.
  for (const EdfSignal& s : vSig) h += field(s.sLabel, 16);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field("", 80);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field(i < vSignal.size() ? "uV" : "", 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field(i < vSignal.size() ? "-500" : "-1", 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field(i < vSignal.size() ? "500" : "1", 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field(sMin, 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field(sMax, 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field("", 80);
  for (const EdfSignal& s : vSig) h += field(std::to_string(s.nSPR), 8);
  for (std::size_t i = 0; i < vSig.size(); ++i) h += field("", 32);
  for (int r = 0; r < nRec; ++r) {
    for (const EdfSignal& s : vSignal)
      for (int k = 0; k < s.nSPR; ++k) {
        // The count runs on across records: with 4 samples per record, a first value of -100 and a
        // step of 37, record 1 starts at -100 + 37 * 4 = 48.
        const int v = s.iFirst + s.iStep * (r * s.nSPR + k);
        // Low byte first, in two's complement: -100 becomes 9C FF in EDF, and -4000 becomes 60 F0
        // FF in BDF.
        for (int b = 0; b < nBytes; ++b)
          h += static_cast<char>((static_cast<unsigned>(v) >> (8 * b)) & 0xFF);
      }
    if (bAnn) {
      // Filled with zero bytes up to the fixed 60, as each record must have the same length. A
      // longer list would be cut; the longest one used here takes 30 bytes.
      std::string a = vRecordAnnotations[static_cast<std::size_t>(r)];
      a.resize(static_cast<std::size_t>(nAnnSPR * nBytes), '\0');
      h += a;
    }
  }
  return h;
}

// One time-stamped annotation list: onset [0x15 duration] 0x14 text 0x14 0;
// a record's onset has no text.
std::string Tal(const std::string& sOnset, const std::string& sText = "",
                const std::string& sDuration = "") {
  // Tal("+1.5", "BAD_x", "0.5") gives "+1.5", 0x15, "0.5", 0x14, "BAD_x", 0x14, 0, which is 16
  // bytes. Without a text the two 0x14 stand side by side, which marks the onset of the record
  // itself.
  std::string s = sOnset;
  if (!sDuration.empty()) s += '\x15' + sDuration;
  s += '\x14';
  s += sText;
  s += '\x14';
  // Added as a character; a string literal "\0" would add nothing, as it counts as empty.
  s += '\0';
  return s;
}

// The first list of each record in the EDF+ and BDF+ files gives that record's onset, so it must
// stay in front. In the first file "Early" lies at 0.2 s, before the recording starts at 0.5 s.
void Edf() {
  // Continuous, channels at two rates, the first record at 0.5 s.
  Seed("edf", "edfplus_c_rates.edf",
       EdfFile(false, "EDF+C", {{"Fp1", 4, -100, 37}, {"Resp", 2, 5, -11}},
               {Tal("+0.5") + Tal("+0.2", "Early") + Tal("+1.0", "Stim"),
                Tal("+1.5") + Tal("+1.5", "BAD_x", "0.5"), Tal("+2.5")}));
  // Discontinuous: records at 0, 1 and 5 s; annotations in the gap and far
  // past the end, and a boundary.
  Seed("edf", "edfplus_d_gap.edf",
       EdfFile(false, "EDF+D", {{"Cz", 4, 0, 37}, {"Pz", 4, 300, -37}},
               {Tal("+0") + Tal("+0.5", "A"), Tal("+1") + Tal("+3", "InGap"),
                Tal("+5") + Tal("+1e300", "Far") + Tal("+5", "boundary")}));
  // BDF+ with a Status channel of triggers.
  Seed("edf", "bdfplus_c_status.bdf",
       EdfFile(true, "BDF+C", {{"Oz", 4, -4000, 999}, {"Status", 4, 0, 1}},
               {Tal("+0"), Tal("+1") + Tal("+1.25", "Go")}));
  // Plain EDF: no annotations.
  Seed("edf", "edf_plain.edf",
       EdfFile(false, "", {{"C3", 4, 10, 37}, {"C4", 4, -10, -37}}, {"", ""}));
}

}  // namespace

// Returns 2 for a wrong call and 1 for an exception, such as a folder that cannot be created;
// Slurp and Seed leave the program themselves. The builders use different work file names and do
// not depend on each other's order, but both folders must be set before them.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  gWork = ervm_fuzz::ScratchDir::Get();
  try {
    EventLists();
    Sequences();
    Records();
    Averages();
    Continuous();
    HandMade();
    BrainVision();
    Edf();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
