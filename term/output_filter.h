// What a viewer's terminal is sent of a pane's output. The output passes as
// the program wrote it, but for what would make the viewer's terminal type
// back into the pane what the pane chose: a read of the clipboard, a report
// of the window title or icon label, and a passage to an outer multiplexer
// are never sent, and window titles go without control characters. A
// viewer whose terminal is not the one to answer the program's queries
// (another viewer of the pane answers them) is not sent them either, so
// one query gets one answer however many terminals show the pane.
//
// Sequences are followed across calls, as a terminal follows them across
// reads: one cut between two chunks is held until its end shows, within a
// few KiB. Controls are also recognised in their UTF-8 form (U+0080 to
// U+009F), which some terminals carry out; text without ESC, ENQ or the
// byte 0xC2 passes as it is, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvane::term {

class OutputFilter {
 public:
  // What of `in` the terminal gets. `answers`: whether it is the terminal
  // that answers the program's queries. The view is `in` itself when
  // nothing changes, else of the filter's own buffer, valid until the next
  // call.
  std::string_view feed(std::string_view in, bool answers);

  // Bytes held for a sequence not ended yet: at most kMaxHeld.
  size_t holding() const { return held_.size() + title_.size(); }
  static constexpr size_t kMaxHeld = 4096;

 private:
  enum class State : uint8_t { Ground, Esc, EscInter, Csi, CsiSkip, DcsHead, Str };
  // What becomes of a string (OSC, DCS, SOS, PM, APC) as it goes.
  enum class Str : uint8_t { Pass, Drop, Hold, Title };
  // Why a string is held until it ends, or until it is known to be safe.
  enum class Hold : uint8_t { OscCommand, Clipboard, ColourQuery, DcsQuery };

  void unit(unsigned u, std::string_view raw);
  void leadC2(unsigned next);
  void ground(unsigned u, std::string_view raw);
  void escape(unsigned u, std::string_view raw);
  void escInter(unsigned u, std::string_view raw);
  void csi(unsigned u, std::string_view raw);
  void csiSkip(unsigned u, std::string_view raw);
  void dcsHead(unsigned u, std::string_view raw);
  void string(unsigned u, std::string_view raw);
  void stringData(unsigned u, std::string_view raw);
  void oscCommand(unsigned u, std::string_view raw);
  void beginString(Str how);
  void endString(std::string_view terminator);
  void dropHeld();
  // A C0 control carried out inside a sequence.
  void control(unsigned u, std::string_view raw);
  void emit(std::string_view s);

  bool answers_ = true;
  State state_ = State::Ground;
  Str str_ = Str::Pass;
  Hold hold_ = Hold::OscCommand;
  bool strEsc_ = false;  // an ESC inside a string: its end, or a new escape
  bool c2_ = false;      // a 0xC2 ended the last chunk: maybe a control
  // What was sent last is still open (an escape's intermediates, a string)
  // where the program's output ended it with the escape of a sequence not
  // sent: what is sent next ends it first, as that escape did.
  bool open_ = false;
  std::string held_;     // the sequence so far, not sent yet
  std::string title_;    // a title's text, cleaned when it ends
  // The control sequence (or DCS head) being read.
  char marker_ = 0, inter_ = 0;
  int nInter_ = 0, param_ = 0, paramBytes_ = 0;
  uint32_t first_ = 0;  // its first parameter
  bool big_ = false;    // past any terminal's range
  // An OSC's command number, and for a clipboard one, its fields so far.
  uint32_t command_ = 0;
  int digits_ = 0, fields_ = 0;
  bool fieldStart_ = false;
  std::string out_;
};

}  // namespace lumvane::term
