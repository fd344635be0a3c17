#include "platform/ui/posix/TerminalFrontEnd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/ui/Forms.h"

namespace vlk {

TTerminalOptions TTerminalOptions::Detect(int OutputFd, int InputFd) {
  TTerminalOptions o;
  o.OutputFd = OutputFd;
  o.InputFd = InputFd;
  o.Interactive = ::isatty(OutputFd) == 1;
  struct winsize ws {};
  if (o.Interactive && ::ioctl(OutputFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) o.Columns = ws.ws_col;
  return o;
}

TTerminalFrontEnd::TTerminalFrontEnd(const TTerminalOptions& Options) : FOptions(Options) {}

namespace {

// Cuts UTF-8 text to at most `columns` characters (one column each).
std::string Cut(const std::string& s, int columns) {
  int seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == columns) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace

std::string TTerminalFrontEnd::StatusLine(TForm& Form) const {
  std::vector<TControl*> shown;
  for (TControl* c : Form.Controls())
    if (c->Visible() && (dynamic_cast<TLabel*>(c) || dynamic_cast<TProgressBar*>(c))) shown.push_back(c);
  std::stable_sort(shown.begin(), shown.end(), [](TControl* a, TControl* b) {
    return a->Top() != b->Top() ? a->Top() < b->Top() : a->Left() < b->Left();
  });
  std::string line;
  for (TControl* c : shown) {
    std::string part;
    if (auto* bar = dynamic_cast<TProgressBar*>(c)) {
      const int cells = 20;
      int64_t range = int64_t(bar->Max()) - bar->Min();
      int filled = range > 0 ? static_cast<int>((int64_t(bar->Position()) - bar->Min()) * cells / range) : 0;
      filled = std::clamp(filled, 0, cells);
      part = "[";
      part.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(cells - filled), '.') += "]";
    } else if (!c->Name().empty() && c->Caption() == c->Name()) {
      // A label still showing its own name holds the designer's placeholder
      // ("Label1"), not text for the user: it shows once it is given some.
      continue;
    } else {
      part = StringToUtf8(c->Caption());
    }
    if (part.empty()) continue;
    if (!line.empty()) line += "  ";
    line += part;
  }
  return line;
}

void TTerminalFrontEnd::Write(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(FOptions.OutputFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report to; the work itself goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void TTerminalFrontEnd::EndLine() {
  if (FLineOpen) Write("\n");
  FLineOpen = false;
}

void TTerminalFrontEnd::Draw(TForm& Form, bool Force) {
  if (&Form != FShown) return;
  std::string line = Cut(StatusLine(Form), std::max(1, FOptions.Columns - 1));
  if (FOptions.Interactive) {
    FPending = false;
    if (line == FDrawn && FLineOpen) return;
    Write("\r" + line + "\x1b[K");
    FLineOpen = true;
    FDrawn = line;
    return;
  }
  // A log or a pipe: whole lines, only for changes, and not too many of them.
  if (line == FDrawn) {
    FPending = false;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!Force && now - FLastPlain < std::chrono::milliseconds(FOptions.PlainIntervalMs)) {
    FPending = true;
    return;
  }
  Write(line + "\n");
  FDrawn = line;
  FPending = false;
  FLastPlain = now;
}

void TTerminalFrontEnd::FormShown(TForm& Form) {
  EndLine();
  FShown = &Form;
  FDrawn.clear();
  Write(StringToUtf8(Form.Caption()) + "\n");
  Draw(Form, true);
}

void TTerminalFrontEnd::FormHidden(TForm& Form) {
  if (&Form != FShown) return;
  if (FPending) Draw(Form, true);
  EndLine();
  FShown = nullptr;
}

void TTerminalFrontEnd::FormChanged(TForm&) {}

void TTerminalFrontEnd::ControlChanged(TForm& Form, TControl&) {
  // Drawn on Update, when the loop next waits, or before the form goes: the
  // handlers change several controls in a row and the line shows them together.
  if (&Form == FShown) FPending = true;
}

void TTerminalFrontEnd::FormDestroyed(TForm& Form) {
  if (&Form == FShown) {
    EndLine();
    FShown = nullptr;
  }
}

void TTerminalFrontEnd::Repaint(TForm& Form) { Draw(Form, false); }

void TTerminalFrontEnd::MessageBox(TForm*, const String& Caption, const String& Text) {
  if (FShown != nullptr && FPending) Draw(*FShown, true);
  EndLine();
  std::string text = StringToUtf8(Text);
  std::string caption = StringToUtf8(Caption);
  Write((caption.empty() ? std::string() : caption + ": ") + text + "\n");
  if (!FOptions.Interactive) return;
  Write("Press Enter to continue.");
  // Until a newline or the end of input.
  for (;;) {
    char c;
    ssize_t n = ::read(FOptions.InputFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
  Write("\n");
  FDrawn.clear();  // the status line is drawn afresh below the message
}

void TTerminalFrontEnd::WaitForEvents(int32_t TimeoutMs) {
  if (FShown != nullptr) Draw(*FShown, false);
  // Nothing to read from the user here; the loop only waits for its timers.
  int wait = TimeoutMs < 0 ? 100 : std::min<int32_t>(TimeoutMs, 100);
  if (wait > 0) ::poll(nullptr, 0, wait);
}

}  // namespace vlk
