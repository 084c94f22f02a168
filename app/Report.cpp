/*
 * Builds an HTML results page for an estimation, with summary and kernel tables, and draws the
 * figures it links to. ReportInputFromModel copies what the page needs out of the model;
 * WriteReport turns that into page text and a list of drawing jobs, and DrawFigures runs them,
 * where fork is available in batches of child processes that report back over pipes. The page is
 * put in place after the drawing has succeeded, so a failed figure leaves an earlier page
 * untouched. Processes whose figure is written go to a shared reaper, which WaitForFigureProcesses
 * empties.
 */
#include "Report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "host/formats/ecAvgFileReader.h"
#include "kernels/ecKernel.h"
#include "kernels/ecKernel02.h"
#include "paramavg/ecParamAvg.h"
#include "writers/ecAvgWriter.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Starts the messages composed here, so that an error can be told from those of the plotting and
// file code.
const std::string kPrefix = "[Report] ";
const char* kReportFile = "report.html";

// sFormat must consume exactly one double. The result is cut at 63 characters, which the short %g
// formats used here stay below: "%.3g" makes 0.01234 into "0.0123".
std::string Format(const char* sFormat, double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, sFormat, d);
  return buf;
}

// A value of the summary as text: strings as they are, numbers briefly.
std::string JsonText(const nlohmann::json& j) {
  // The order of the tests matters: is_number() also holds for integers, so they are taken first
  // and printed in full rather than rounded to six digits.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "yes" : "no";
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  if (j.is_number()) return Format("%.6g", j.get<double>());
  if (j.is_null()) return "";
  // Arrays and objects come out as compact JSON. Bytes that are not UTF-8 are replaced, since
  // dump() would otherwise throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks down one key per step and gives nullptr as soon as a key is absent or the value reached is
// not an object. A key that holds null is still found. The pointer leads into j, which must
// outlive it.
const nlohmann::json* Find(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* p = &j;
  for (const char* k : path) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

// Escapes both arguments, so callers pass plain text; text already escaped would show its
// entities.
std::string Row(const std::string& sKey, const std::string& sValue) {
  return "<tr><th>" + HtmlText(sKey) + "</th><td>" + HtmlText(sValue) + "</td></tr>\n";
}

// A figure of the page: the image at its own size (at most the page width)
// and its caption.
std::string FigureHtml(const std::string& sFile, const std::string& sAlt,
                       const std::string& sCaption, const FigureStyle& style) {
  // The caption goes in as markup, so callers escape the names they put into it; the alternative
  // text is escaped here. The URL needs no escaping, as RelativeUrl leaves no quote or ampersand
  // in it.
  return "<figure><img src=\"" + RelativeUrl(sFile) + "\" alt=\"" + HtmlText(sAlt) + "\" width=\"" +
         std::to_string(style.nWidth) + "\" height=\"" + std::to_string(style.nHeight) +
         "\"><figcaption>" + sCaption + "</figcaption></figure>\n";
}

// Takes markup, not plain text: a caller escapes whatever comes from the input.
std::string Note(const std::string& s) { return "<p class=\"note\">" + s + "</p>\n"; }

// Tells whether a convergence plot would have a point to show, by the rule PlotConvergence uses
// for gaps. {NaN, -1} gives false, {-1, 0.02} gives true, and an empty history gives false.
bool AnyChange(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double d) { return std::isfinite(d) && d >= 0; });
}

// dMin stays NaN until a finite p-value has been seen, which the kernel table shows as a dash.
struct Significance {
  std::size_t nTested = 0, nSignificant = 0;
  double dMin = std::numeric_limits<double>::quiet_NaN();
};

// Non-finite p-values count as not tested. With alpha 0.05, {NaN, 0.2, 0.03} gives two tested, one
// significant and a minimum of 0.03.
Significance Summarize(const std::vector<double>& vdP, double dAlpha) {
  Significance s;
  for (double p : vdP) {
    if (!std::isfinite(p)) continue;
    ++s.nTested;
    if (p < dAlpha) ++s.nSignificant;
    // Written as a negated comparison because dMin starts as NaN: every comparison with NaN is
    // false, so the first finite p is taken without a case of its own.
    if (!(p >= s.dMin)) s.dMin = p;
  }
  return s;
}

// Butterfly plot of a first-order kernel's average file into sFigure.
void Butterfly(const ReportInput& in, const std::string& sAverage, const std::string& sTitle,
               const std::vector<double>& vdP, const std::string& sFigure) {
  const fs::path p = fs::path(in.sOutDir) / sAverage;
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined ends in the
  // same ecError as a missing file.
  if (!fs::is_regular_file(p, ec))
    throw ecError(kPrefix + p.string() + ": the kernel file to draw is missing");
  ecAverage<float> avg;
  ecAvgFileReader::Read(p.string(), avg);
  LatencyFigureData data = LatencyFigureFromAverage(avg, sTitle, in.sUnit);
  ButterflyOptions opt;
  opt.dAlpha = in.dAlpha;
  // Marks need one p-value per latency sample. With any other count, an empty list included,
  // vdPCorrected stays empty and the plot is drawn without shading.
  if (vdP.size() == static_cast<std::size_t>(data.nSamp)) opt.vdPCorrected = vdP;
  PlotButterfly(data, opt, (fs::path(in.sOutDir) / sFigure).string(), in.style);
}

// The same name serves as the file drawn and as the link in the page, so both must come from here.
// sWhat keeps the figures of one kernel apart. For a result "run1", a safe kernel part "A" and
// PNG, the estimate becomes "run1_figure_A_estimate.png".
std::string FigureName(const ReportInput& in, const std::string& sKernel, const char* sWhat) {
  return in.sName + "_figure_" + ecAvgWriter::SafeNamePart(sKernel) + "_" + sWhat +
         FigureExtension(in.style.format);
}

// Embedded in the page, which therefore needs no style sheet beside it. The automatic image height
// keeps the proportions when max-width shrinks a figure below the size in its attributes.
const char* kStyle = R"(
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; font-size: 16px;
       color: #111; background: #fff; margin: 24px auto; max-width: 1040px; padding: 0 16px; }
h1 { font-size: 26px; margin: 0 0 12px 0; }
h2 { font-size: 21px; margin: 28px 0 8px 0; border-bottom: 1px solid #bbb; padding-bottom: 4px; }
table { border-collapse: collapse; margin: 8px 0 12px 0; }
th, td { border: 1px solid #ccc; padding: 4px 10px; text-align: left; vertical-align: top; }
th { background: #f2f2f2; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 10px 0 18px 0; }
img { max-width: 100%; height: auto; border: 1px solid #ddd; display: block; }
figcaption { font-size: 14px; color: #333; margin-top: 4px; }
p.note { font-size: 14px; color: #333; }
pre { background: #f7f7f7; border: 1px solid #ddd; padding: 8px; overflow-x: auto; font-size: 13px; }
)";

}  // namespace

// Makes text fit for element content and quoted attributes alike, and keeps the page valid UTF-8
// in form: well-formed multi-byte sequences are copied whole, and a byte that fits no sequence
// becomes a question mark.
std::string HtmlText(const std::string& s) {
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The length of the sequence as its lead byte announces it. A continuation byte on its own,
    // such as 0x80, matches no pattern and gives 0, which marks it as invalid.
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // of the string is rejected without reading past it.
    bool bValid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; bValid && k < n; ++k)
      bValid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!bValid) {
      // Only the one bad byte is skipped, so what follows is looked at afresh. 0xC3 followed by
      // "<" gives "?&lt;"; skipping the announced two bytes would swallow the "<".
      r += '?';
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '&':
          r += "&amp;";
          break;
        case '<':
          r += "&lt;";
          break;
        case '>':
          r += "&gt;";
          break;
        case '"':
          r += "&quot;";
          break;
        case '\'':
          r += "&#39;";
          break;
        default:
          // Control characters become question marks, except newline and tab, which the
          // preformatted summary needs for its layout.
          r += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
      }
    } else {
      r.append(s, i, n);
    }
    i += n;
  }
  return r;
}

// Takes a bare file name, not a path: a slash is encoded as %2F and so stays part of the name.
// Encoding goes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two
// escapes.
std::string RelativeUrl(const std::string& sFileName) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (char ch : sFileName) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  // A name of dots alone would be a path step, not a file.
  if (!r.empty() && r.find_first_not_of('.') == std::string::npos) {
    std::string e;
    for (std::size_t i = 0; i < r.size(); ++i) e += "%2E";
    r = e;
  }
  return r;
}

// Finds the iteration in which each change was measured by replaying the stage: in every iteration
// kernels are measured in order until one has not converged. With criterion 0.01, histories A
// {0.5, 0.005, 0.004} and B {0.3, 0.008} give A {1, 2, 3} and B {2, 3}, as B is first reached once
// A has fallen to 0.005. An empty list means that no iterations could be assigned.
std::vector<std::vector<int>> ConvergenceIterations(
    const std::vector<int>& vnStage, const std::vector<std::vector<double>>& vvdChange,
    const std::vector<double>& vdCriterion) {
  const std::size_t n = vnStage.size();
  std::vector<std::vector<int>> r(n);
  // Inputs of unequal length cannot be matched up; the caller still gets one list per kernel, all
  // empty.
  if (vvdChange.size() != n || vdCriterion.size() != n) return r;
  std::set<int> stages(vnStage.begin(), vnStage.end());
  for (int st : stages) {
    std::vector<std::size_t> v;
    for (std::size_t j = 0; j < n; ++j)
      if (vnStage[j] == st) v.push_back(j);
    std::vector<std::size_t> pos(v.size(), 0);
    // The first kernel of a stage is measured in every iteration, so the length of its history is
    // the number of iterations. v has at least one entry, because the stage was taken from
    // vnStage.
    const std::size_t nIter = vvdChange[v[0]].size();
    bool bFits = true;
    for (std::size_t i = 0; i < nIter && bFits; ++i)
      for (std::size_t m = 0; m < v.size(); ++m) {
        const std::vector<double>& h = vvdChange[v[m]];
        // The replay wants a value that the history does not have, so the histories did not arise
        // by this rule.
        if (pos[m] >= h.size()) {
          bFits = false;
          break;
        }
        const double d = h[pos[m]++];
        r[v[m]].push_back(static_cast<int>(i + 1));
        // Negated so that NaN counts as not converged and ends the iteration, like a change at or
        // above the criterion.
        if (!(d < vdCriterion[v[m]])) break;
      }
    // Values left over also show that the replay does not match.
    for (std::size_t m = 0; m < v.size(); ++m)
      if (pos[m] != vvdChange[v[m]].size()) bFits = false;
    // The whole stage is dropped, not just the kernel that failed, since the positions of its
    // kernels depend on each other. Other stages keep their lists.
    if (!bFits)
      for (std::size_t j : v) r[j].clear();
  }
  return r;
}

#if defined(__unix__) || defined(__APPLE__)
namespace {

// A figure process tells how it ended on its pipe: this byte alone when its
// figure is written, else kFailed and the message.
constexpr char kWritten = 'K';
// Followed by the message without a terminator; the end of the pipe ends it.
constexpr char kFailed = 'E';

// Figure processes that have reported their figure written are reaped later,
// without waiting: a process the size of the estimating one takes a few
// milliseconds to be torn down, which nobody needs to wait for. No thread
// waits for them either: the next figures' processes are forked from this
// one, and a thread starting or ending at that moment may hold a lock of the
// allocator (a sanitizer's has no hook for fork), which the child then
// never gets.
class FigureReaper {
 public:
  // Runs at normal exit for the instance in Reaper(). The figure processes leave through _exit and
  // so do not run it on their copy of the list, whose processes are not their children.
  ~FigureReaper() { WaitAll(); }

  // Takes over the duty to wait for these processes; a caller must not reap them as well. Each
  // call also clears out earlier ones that have ended, so the list does not simply grow from
  // report to report.
  void Add(const std::vector<pid_t>& vPid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vPending.insert(m_vPending.end(), vPid.begin(), vPid.end());
    // Those that have ended by now.
    std::erase_if(m_vPending, [](pid_t pid) {
      int status = 0;
      // Zero means still running, and the process stays listed. Its own id means it has been
      // reaped and -1 that it cannot be waited for; both are dropped, or WaitAll would try them
      // again.
      return Wait(pid, WNOHANG, status) != 0;
    });
  }

  void WaitAll() {
    std::vector<pid_t> v;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The list is emptied under the lock but waited for outside it, so that Add is not held up
      // by a slow process.
      v.swap(m_vPending);
    }
    for (pid_t pid : v) Reap(pid);
  }

  // The process's exit status once it has ended (0 when it cannot be had).
  static int Reap(pid_t pid) {
    // Preset because waitpid leaves it alone when it fails; 0 then reads as an ordinary exit, not
    // as a signal.
    int status = 0;
    Wait(pid, 0, status);
    return status;
  }

 private:
  // waitpid, again when a signal interrupts it.
  static pid_t Wait(pid_t pid, int options, int& status) {
    pid_t r;
    while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    return r;
  }

  std::mutex m_mutex;
  std::vector<pid_t> m_vPending;
};

FigureReaper& Reaper() {
  static FigureReaper r;
  return r;
}

}  // namespace
#endif

// Blocks until the processes whose figures were reported written have ended. Their files are
// already complete by then; this is about the processes alone. Does nothing where figures are
// drawn without fork.
void WaitForFigureProcesses() {
#if defined(__unix__) || defined(__APPLE__)
  Reaper().WaitAll();
#endif
}

// Runs each job in a forked child, at most nMax at a time, and throws the first error in job order
// once all have been tried. With one job, one thread or no fork, the jobs run here in turn.
// vbFirst marks the long jobs; it may be shorter than vJobs, and entries it lacks count as false.
void DrawFigures(const std::vector<std::function<void()>>& vJobs,
                 const std::vector<bool>& vbFirst) {
#if defined(__unix__) || defined(__APPLE__)
  const std::size_t nMax = static_cast<std::size_t>(std::max(1, ecParallel::GetThreads()));
  if (vJobs.size() > 1 && nMax > 1) {
    // Opened here, not by every figure's process on its own.
    try {
      LoadFigureLibrary();
    } catch (const std::exception&) {
      // Each figure reports it.
    }
    std::vector<std::size_t> vOrder;
    // Two passes keep the given order within each group: marks {false, true, false, true} give the
    // order 1, 3, 0, 2. The entries stay indices into vJobs, so errors are filed under the job's
    // own number.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < vJobs.size(); ++i)
        if ((i < vbFirst.size() && vbFirst[i]) == (pass == 0)) vOrder.push_back(i);
    std::vector<std::string> vsError(vJobs.size());
    std::vector<pid_t> vWritten;  // processes that reported their figure written
    // A child inherits copies of the output buffers. Text still waiting in them could come out
    // twice if a job flushed its copy.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A batch is read to its end before the next one starts, which keeps the number of figures
    // being drawn at nMax or below.
    for (std::size_t i0 = 0; i0 < vJobs.size(); i0 += nMax) {
      const std::size_t i1 = std::min(vJobs.size(), i0 + nMax);
      struct Child {
        pid_t pid = -1;
        int fd = -1;
      };
      std::vector<Child> vChild(i1 - i0);
      // Threads for each figure of the batch: a long one takes twice the
      // share of a quick one (all have an image to compress).
      auto weight = [&](std::size_t k) -> std::size_t {
        return vOrder[k] < vbFirst.size() && vbFirst[vOrder[k]] ? 2 : 1;
      };
      std::size_t nWeight = 0;
      for (std::size_t k = i0; k < i1; ++k) nWeight += weight(k);
      // Shares are rounded down but are at least 1. With 8 threads and a batch of two long figures
      // and a quick one, the weights add up to 5: the long ones get 16 / 5 = 3 threads each and
      // the quick one 8 / 5 = 1.
      std::vector<std::size_t> vnShare(i1 - i0);
      for (std::size_t k = i0; k < i1; ++k)
        vnShare[k - i0] = std::max<std::size_t>(1, nMax * weight(k) / nWeight);
      for (std::size_t k = i0; k < i1; ++k) {
        const std::size_t i = vOrder[k];
        int fds[2];
        Child& ch = vChild[k - i0];
        // When no pipe can be made, pid keeps its -1 and the figure takes the same way as after a
        // failed fork.
        if (::pipe(fds) == 0) {
          ch.pid = ::fork();
          if (ch.pid == 0) {
            ::close(fds[0]);
            // The pool's workers stay behind in the parent: whatever the
            // figure computes runs on this thread, but for the drawing of
            // many lines and the compression of its image, which take a
            // share of the threads.
            ecParallel::SetThreads(1);
            SetFigureThreads(static_cast<int>(vnShare[k - i0]));
            std::string sError;
            // No exception may leave this block: it would unwind into the parent's code inside the
            // child, which would then go on as a second parent.
            try {
              vJobs[i]();
            } catch (const std::exception& e) {
              sError = e.what();
              if (sError.empty()) sError = kPrefix + "figure failed";
            } catch (...) {
              sError = kPrefix + "figure failed";
            }
            const std::string sReport =
                sError.empty() ? std::string(1, kWritten) : kFailed + sError;
            std::size_t n = 0;
            // A write may take only part of a long message, so the rest is sent in further rounds.
            // If the pipe fails, the child gives up and the parent judges by what arrived and by
            // the exit status.
            while (n < sReport.size()) {
              const ssize_t w = ::write(fds[1], sReport.data() + n, sReport.size() - n);
              if (w < 0 && errno == EINTR) continue;
              if (w <= 0) break;
              n += static_cast<std::size_t>(w);
            }
            // Nothing of this process is needed any more: its pipe and the
            // standard streams close now, not when the system has torn it
            // down, so that neither the parent nor whoever reads our output
            // waits for that.
            ::close(fds[1]);
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
            ::_exit(sError.empty() ? 0 : 1);
          }
          ::close(fds[1]);
          // With no child the read end has no use and is closed at once; otherwise it is kept
          // until the report has been read.
          if (ch.pid < 0)
            ::close(fds[0]);
          else
            ch.fd = fds[0];
        }
        if (ch.pid < 0) {
          // No child to be had: draw it here.
          try {
            vJobs[i]();
          } catch (const std::exception& e) {
            // Kept like a child's message, so that the remaining figures are still drawn before
            // anything is thrown.
            vsError[i] = e.what();
          }
        }
      }
      // Children are read in the order they were started, not as they finish. One that ends early
      // leaves its report in the pipe, and one with a long message waits in write until its turn.
      for (std::size_t k = i0; k < i1; ++k) {
        const std::size_t i = vOrder[k];
        Child& ch = vChild[k - i0];
        if (ch.pid < 0) continue;
        std::string sMsg;
        char buf[512];
        for (;;) {
          // Returns 0 once the child has closed its write end. The parent closed its own copy
          // before the next fork, so children started later do not hold this pipe open.
          const ssize_t r = ::read(ch.fd, buf, sizeof buf);
          if (r > 0) {
            sMsg.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        ::close(ch.fd);
        // A complete success report is this single byte. An empty message means that the child
        // ended before reporting, and is treated as a failure.
        if (sMsg.size() == 1 && sMsg[0] == kWritten) {
          vWritten.push_back(ch.pid);
          continue;
        }
        // Failed, or ended without a word: its status tells how.
        const int status = FigureReaper::Reap(ch.pid);
        // A message from the child says most and is used as it is. Without one, the figure is
        // named by its place in vJobs, counted from 1, with the signal if one ended the process.
        if (sMsg.size() > 1 && sMsg[0] == kFailed)
          vsError[i] = sMsg.substr(1);
        else if (WIFSIGNALED(status))
          vsError[i] = kPrefix + "figure " + std::to_string(i + 1) + " failed (signal " +
                       std::to_string(WTERMSIG(status)) + ")";
        else
          vsError[i] = kPrefix + "figure " + std::to_string(i + 1) + " failed";
      }
    }
    // Done before any error is thrown, or the processes that succeeded would be left unreaped.
    Reaper().Add(vWritten);
    // One exception can carry one message: that of the lowest job index is thrown and the others
    // are dropped.
    for (const std::string& e : vsError)
      if (!e.empty()) throw ecError(e);
    return;
  }
#endif
  // Here the first failure ends the run, and the jobs after it are not started.
  for (const auto& f : vJobs) f();
}

// Returns names relative to sOutDir, the figures in page order and the page itself last. Throws
// ecError when a figure or the page cannot be written.
std::vector<std::string> WriteReport(const ReportInput& in) {
  std::vector<std::string> vsWritten;
  const FigureStyle& style = in.style;
  // The text is collected in memory while the jobs are listed, so no page file is opened before
  // the figures exist.
  std::ostringstream body;

  // Summary.
  const nlohmann::json& j = in.summary;
  body << "<h1>ervm results: " << HtmlText(in.sName) << "</h1>\n<table>\n";
  auto add = [&](const char* sLabel, std::initializer_list<const char*> path,
                 const std::string& sSuffix = "") {
    // An entry absent from the summary leaves out its row; one that is null gives an empty value,
    // with the suffix if there is one.
    if (const nlohmann::json* p = Find(j, path)) body << Row(sLabel, JsonText(*p) + sSuffix);
  };
  add("Configuration", {"config"});
  add("Recording", {"recording", "file"});
  add("Format", {"recording", "format"});
  add("Events from", {"recording", "events_from"});
  add("Channels", {"recording", "channels"});
  add("Samples", {"recording", "samples"});
  add("Sampling rate", {"recording", "rate_hz"}, " Hz");
  add("Method", {"method"});
  if (const nlohmann::json* p = Find(j, {"test", "replications"})) {
    // The type is tested before get<bool>(), which throws on a value that is not a boolean.
    const bool bStaged = Find(j, {"test", "staged"}) && Find(j, {"test", "staged"})->is_boolean() &&
                         Find(j, {"test", "staged"})->get<bool>();
    const std::string s = JsonText(*p);
    // Compared as text, so an integer 0 reads as "not run", while 1000 with staging gives "1000
    // replications, staged".
    body << Row("Randomization test", s == "0" ? std::string("not run")
                                               : s + " replications" + (bStaged ? ", staged" : ""));
  }
  add("Run time", {"seconds"}, " s");
  body << Row("Values",
              in.sUnit.empty() ? std::string("recording units (unit not known)") : in.sUnit);
  body << "</table>\n";

  // Kernels.
  body << "<h2>Kernels</h2>\n<table>\n<tr><th>Kernel</th><th>Order</th><th>Stage</th>"
          "<th>Occasions</th><th>Iterations of the stage</th><th>Last change measured</th>"
          "<th>Coefficients tested</th><th>Significant (corrected p &lt; "
       << HtmlText(Format("%g", in.dAlpha)) << ")</th><th>Smallest corrected p</th></tr>\n";
  for (const ReportKernel& k : in.vKernels) {
    std::string sLast = "&ndash;";
    // Searched from the end for the last change that was defined: {0.2, 0.01, NaN} shows 0.01. A
    // history without one keeps the dash.
    for (auto it = k.vdConvergence.rbegin(); it != k.vdConvergence.rend(); ++it)
      if (std::isfinite(*it) && *it >= 0) {
        sLast = Format("%.3g", *it);
        break;
      }
    body << "<tr><td>" << HtmlText(k.sName) << "</td><td class=\"num\">" << k.nOrder
         << "</td><td class=\"num\">" << k.nStage << "</td><td class=\"num\">" << k.nOccasions
         << "</td><td class=\"num\">"
         << (k.nIterations > 0 ? std::to_string(k.nIterations) : std::string("&ndash;"))
         << "</td><td class=\"num\">" << sLast << "</td>";
    if (k.bTested) {
      const Significance s = Summarize(k.vdPCoefficient, in.dAlpha);
      body << "<td class=\"num\">" << s.nTested << "</td><td class=\"num\">" << s.nSignificant
           << "</td><td class=\"num\">"
           << (std::isfinite(s.dMin) ? HtmlText(Format("%.3g", s.dMin)) : "&ndash;") << "</td>";
    } else {
      // Spans the three columns that a tested kernel fills, which keeps the table's rows the same
      // width.
      body << "<td colspan=\"3\">not tested</td>";
    }
    body << "</tr>\n";
  }
  body << "</table>\n";
  const bool bAnyTested = std::any_of(in.vKernels.begin(), in.vKernels.end(),
                                      [](const ReportKernel& k) { return k.bTested; });
  const bool bAnyLatencyP =
      std::any_of(in.vKernels.begin(), in.vKernels.end(),
                  [](const ReportKernel& k) { return !k.vdPLatency.empty(); });
  if (bAnyTested && !bAnyLatencyP)
    body << Note(
        "The randomization test corrects its p-values for the coefficients of each kernel's "
        "data-driven latency basis (one per term, channel and basis vector), not for single "
        "latencies, so the butterfly plots mark no significant latencies. The reconstruction "
        "rebuilds each kernel from its coefficients weighted by (1 &minus; p): what remains there "
        "is what the test supports.");

  // Figures of every kernel: drawn together once the page's text is known.
  std::vector<std::function<void()>> vJobs;
  std::vector<bool> vbLong;  // per job: a butterfly, drawn first (the others are quick)
  for (const ReportKernel& k : in.vKernels) {
    body << "<h2>Kernel " << HtmlText(k.sName) << " (order " << k.nOrder << ", stage " << k.nStage
         << ")</h2>\n";
    if (k.nStage < 1) {
      body << Note("Stage 0: not estimated, no figures.");
      continue;
    }
    bool bAny = false;
    if (!k.sMissingNote.empty()) body << Note(HtmlText(k.sMissingNote));
    if (!k.sEstimateFile.empty()) {
      const std::string f = FigureName(in, k.sName, "estimate");
      // in and k are captured by reference, which holds because DrawFigures runs the jobs before
      // this function returns. f is local to the block and is captured by value.
      vJobs.push_back([&in, &k, f] {
        Butterfly(in, k.sEstimateFile, "Kernel " + k.sName + ": estimate", k.vdPLatency, f);
      });
      // Surface and convergence jobs add no mark of their own, so the gap up to this job is filled
      // with false first. After a butterfly, a surface and a convergence plot, {true} grows to
      // {true, false, false} and then gets this job's true.
      vbLong.resize(vJobs.size() - 1, false);
      vbLong.push_back(true);
      vsWritten.push_back(f);
      body << FigureHtml(f, "Butterfly plot of kernel " + k.sName,
                         "Estimated first-order kernel <b>" + HtmlText(k.sName) +
                             "</b>, every channel over latency; the channels of greatest "
                             "amplitude in colour and named. File " +
                             HtmlText(k.sEstimateFile) + ".",
                         style);
      bAny = true;
    }
    if (!k.sReconFile.empty()) {
      const std::string f = FigureName(in, k.sName, "reconstruction");
      vJobs.push_back([&in, &k, f] {
        // No p-values are passed: the coefficients are already weighted by them, so the figure
        // carries no marks.
        Butterfly(in, k.sReconFile, "Kernel " + k.sName + ": reconstruction after the test", {}, f);
      });
      vbLong.resize(vJobs.size() - 1, false);
      vbLong.push_back(true);
      vsWritten.push_back(f);
      body << FigureHtml(f, "Butterfly plot of the reconstructed kernel " + k.sName,
                         "Kernel <b>" + HtmlText(k.sName) +
                             "</b> reconstructed from its coefficients weighted by (1 &minus; "
                             "corrected p). File " +
                             HtmlText(k.sReconFile) + ".",
                         style);
      bAny = true;
    }
    if (k.bSurface) {
      const std::string f = FigureName(in, k.sName, "surface");
      vJobs.push_back([&in, &k, &style, f] {
        PlotSurface(k.surface, (fs::path(in.sOutDir) / f).string(), style);
      });
      vsWritten.push_back(f);
      body << FigureHtml(f, "Second-order surface of kernel " + k.sName, HtmlText(k.sSurfaceNote),
                         style);
      bAny = true;
    }
    if (AnyChange(k.vdConvergence)) {
      const std::string f = FigureName(in, k.sName, "convergence");
      vJobs.push_back([&in, &k, &style, f] {
        ConvergenceFigureData c;
        c.sTitle = "Kernel " + k.sName + ": convergence";
        // An empty vnIteration makes the plot number the values 1, 2, and so on.
        c.vSeries.push_back({k.sName, k.vdConvergence, k.vnIteration});
        c.dCriterion = k.dCriterion;
        PlotConvergence(c, (fs::path(in.sOutDir) / f).string(), style);
      });
      vsWritten.push_back(f);
      body << FigureHtml(f, "Convergence history of kernel " + k.sName,
                         "Relative change of kernel <b>" + HtmlText(k.sName) +
                             "</b> in the iterations of its stage where it was measured (a "
                             "kernel is measured only while every kernel before it in its "
                             "stage has converged)" +
                             (k.dCriterion > 0 ? "; the dashed line is the criterion " +
                                                     HtmlText(Format("%g", k.dCriterion))
                                               : std::string()) +
                             ".",
                         style);
      bAny = true;
    } else {
      // Tells a kernel without any history from one whose values were all negative or not finite.
      body << Note(k.vdConvergence.empty()
                       ? "No convergence history: the kernel was fitted in one pass."
                       : "No convergence history: the change was not defined in any iteration.");
    }
    if (!bAny) body << Note("No figures for this kernel.");
  }

  // Covers jobs added after the last butterfly, so that there is one mark per job.
  vbLong.resize(vJobs.size(), false);
  DrawFigures(vJobs, vbLong);

  body << "<h2>Summary file</h2>\n<p class=\"note\">The same values, as written to "
          "<a href=\"summary.json\">summary.json</a>:</p>\n<pre>"
       << HtmlText(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) << "</pre>\n";

  // The page, written in full before it replaces an earlier one.
  const fs::path page = fs::path(in.sOutDir) / kReportFile;
  // In the same directory as the page, so that the rename stays within one file system and can
  // replace the old page in one step.
  const fs::path tmp = fs::path(in.sOutDir) / ".report.html.tmp";
  {
    std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
    os << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<title>ervm results: "
       << HtmlText(in.sName) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
       << body.str() << "</body>\n</html>\n";
    // Closed before the state is tested, because the last buffered text is written by close() and
    // a full disk may show only then.
    os.close();
    if (!os) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw ecError(kPrefix + "cannot write " + page.string());
    }
  }
  std::error_code ec;
  // With an error code, a failed rename can be cleaned up and reported as an ecError naming the
  // page.
  fs::rename(tmp, page, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw ecError(kPrefix + "cannot write " + page.string());
  }
  vsWritten.push_back(kReportFile);
  return vsWritten;
}

// Reads results that the model holds in memory, so call it after the estimation, and after the
// test when bTested is set. The p-values are copied, the surfaces too, but sOutDir is also
// searched for estimate files, which must be written by then. Style, alpha and p-values per
// latency are not set here.
ReportInput ReportInputFromModel(ecERVM<float>& model, const ecContinuous<float>& run,
                                 const std::string& sOutDir, const std::string& sName, bool bTested,
                                 const nlohmann::json& summary) {
  ReportInput in;
  in.sOutDir = sOutDir;
  in.sName = sName;
  in.summary = summary;

  // The unit of the values when every model channel has the same one.
  bool bFirst = true, bSame = true;
  for (int c : model.m_vChannel) {
    // Channel numbers outside the recording's rows have no unit to read and do not affect the
    // choice.
    if (c < 0 || c >= run.WorkingData.nrow()) continue;
    const std::string u = run.WorkingData.GetRowLabeledState(c).GetDataUnit();
    if (bFirst)
      in.sUnit = u;
    else if (u != in.sUnit)
      bSame = false;
    bFirst = false;
  }
  // Mixed units, including a channel without one beside others that have one, leave the unit
  // empty; the page then speaks of recording units.
  if (!bSame) in.sUnit.clear();

  // Gathered for all kernels before the main loop, because the iterations of one kernel depend on
  // the histories of the others in its stage. The index is the kernel's place in m_vpKernel
  // throughout.
  std::vector<int> vnStage;
  std::vector<std::vector<double>> vvdChange;
  std::vector<double> vdCriterion;
  for (ecKernel<float>* k : model.m_vpKernel) {
    vnStage.push_back(k->GetStage());
    vvdChange.emplace_back(k->m_vfConvergence.begin(), k->m_vfConvergence.end());
    vdCriterion.push_back(k->m_fCriterionFDM);
  }
  const std::vector<std::vector<int>> vvnIteration =
      ConvergenceIterations(vnStage, vvdChange, vdCriterion);

  for (std::size_t iKernel = 0; iKernel < model.m_vpKernel.size(); ++iKernel) {
    ecKernel<float>* k = model.m_vpKernel[iKernel];
    ReportKernel rk;
    rk.sName = k->GetID();
    rk.nOrder = k->GetOrder();
    rk.nStage = k->GetStage();
    rk.nOccasions = static_cast<int>(k->m_OccFull.vInterval.size());
    rk.vdConvergence.assign(k->m_vfConvergence.begin(), k->m_vfConvergence.end());
    rk.dCriterion = k->m_fCriterionFDM;
    rk.vnIteration = vvnIteration[iKernel];
    if (!rk.vnIteration.empty()) {
      // The lists increase, so the largest last entry in the stage is its number of iterations. A
      // kernel first measured in iteration 2 thus still shows the full count of its stage.
      for (std::size_t j = 0; j < vnStage.size(); ++j)
        if (vnStage[j] == rk.nStage && !vvnIteration[j].empty())
          rk.nIterations = std::max(rk.nIterations, vvnIteration[j].back());
    }
    if (rk.nStage > 0 && rk.nOrder == 1) {
      const std::string sId = ecAvgWriter::SafeNamePart(rk.sName);
      // Not every method writes the estimate before the test.
      std::error_code ec;
      const std::string sEstimate = sName + "_Kernel01_" + sId + ".bin";
      if (fs::is_regular_file(fs::path(sOutDir) / sEstimate, ec))
        rk.sEstimateFile = sEstimate;
      else
        rk.sMissingNote =
            "The estimate before the test was not written as a file, so it is not drawn.";
      // Not looked for here: if the file is missing, Butterfly throws when it comes to draw it,
      // whereas a missing estimate just gives a note.
      if (bTested) rk.sReconFile = sName + "_RECON_Kernel01_" + sId + ".bin";
    }
    // Corrected p-values the test left in the averaging engine.
    const ecParamAvg* pa = k->m_pParamAvg;
    // Every pointer and size used below is checked first; if one does not hold, the kernel is
    // listed as not tested.
    if (bTested && rk.nStage > 0 && pa != nullptr && pa->m_b4fAlphaDistrSum &&
        pa->m_p4fAlphaDistrSum != nullptr && pa->m_nRepl >= 2 && pa->m_nReplExtra >= 3 &&
        pa->m_nK >= 1 && pa->m_nChan >= 1 && pa->m_nR >= 1) {
      const float* p = pa->m_p4fAlphaDistrSum[pa->m_nRepl + 2][0][0];
      // The values are read as one contiguous run, so the length is the product of the three
      // sizes: 2 x 32 x 5 gives 320. The first factor is widened so that the product is not formed
      // in int.
      const std::size_t n = static_cast<std::size_t>(pa->m_nK) * pa->m_nChan * pa->m_nR;
      rk.vdPCoefficient.assign(p, p + n);
      rk.bTested = true;
    }
    // The surface of the channel of greatest absolute value.
    auto* k2 = dynamic_cast<ecKernel02<float>*>(k);
    if (k2 != nullptr && rk.nStage > 0 && k2->m_p3HNew != nullptr && k2->m_nSampSigma > 0 &&
        k2->m_nSampLambda > 0 && k->m_nChan > 0 && k->m_fSampleRate > 0) {
      int iBest = 0;
      // Below any absolute value, so that a surface of zeros still selects a channel. Ties keep
      // the first channel, and values that are not finite are passed over.
      double dBest = -1;
      for (int c = 0; c < k->m_nChan; ++c)
        for (int s = 0; s < k2->m_nSampSigma; ++s)
          for (int l = 0; l < k2->m_nSampLambda; ++l) {
            const double d = std::fabs(double(k2->m_p3HNew[c][s][l]));
            if (std::isfinite(d) && d > dBest) {
              dBest = d;
              iBest = c;
            }
          }
      SurfaceFigureData& sf = rk.surface;
      const std::string sChan = k->GetChannelName(iBest);
      sf.sTitle = "Kernel " + rk.sName + ", channel " + sChan;
      sf.sUnit = in.sUnit;
      sf.nSamp = k2->m_nSampLambda;
      sf.dSampleRate = k->m_fSampleRate;
      sf.dStartLatency = k2->m_LambdaBasis.GetStartLatency();
      for (int s = 0; s < k2->m_nSampSigma; ++s) {
        // Rows are one sample apart: at 250 Hz with a start of 0.1 s, row 5 lies at 0.1 + 5 / 250
        // = 0.12 s.
        sf.vdSeparation.push_back(k2->m_SigmaBasis.GetStartLatency() +
                                  s / double(k->m_fSampleRate));
        // Latency runs fastest, which gives the [row * nSamp + k] layout that PlotSurface expects.
        for (int l = 0; l < k2->m_nSampLambda; ++l)
          sf.vfData.push_back(static_cast<float>(k2->m_p3HNew[iBest][s][l]));
      }
      rk.bSurface = true;
      rk.sSurfaceNote = std::string(bTested ? "Reconstructed" : "Estimated") +
                        " second-order kernel " + rk.sName + " at channel " + sChan +
                        " (the channel of greatest absolute value) over latency and the "
                        "separation of the event pair.";
    }
    // sf refers into rk, so the move has to come after the surface is complete.
    in.vKernels.push_back(std::move(rk));
  }
  return in;
}
