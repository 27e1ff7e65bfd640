/*
 * Holds the command line's help as two constants, the text that is shown and the lines of commands
 * left out of it, and picks the lines of one command out of both. The layout is data here: linesOf
 * tells a synopsis from its continuation lines by indentation alone, so a change of columns in the
 * text can change what usageLines returns. The getters hand out views of the constants, which stay
 * valid for the whole run, while usageLines builds a new string.
 */
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

namespace {

// Descriptions start at the 36th column; a synopsis too long for that is
// followed by three spaces. usage_test checks the layout.
constexpr std::string_view kUsage = R"usage(lumvane: Lumvane for servers. Your terminals keep running when you disconnect,
grouped into streams of tabs, and the agents in them are followed as chats;
pair your iPhone (the Lumvane app) and it sees and drives it all.

  lumvane                          back to the tab you were in (or a new one)
  lumvane new [NAME] [-s STREAM] [-c DIR] [--run CMD | -- CMD…] [-d]
                                   a new tab (and attach to it, unless -d)
  lumvane ls                       streams, tabs and what runs in them
  lumvane attach PANE              attach to a tab's terminal
  lumvane close PANE | --stream S  end a tab (or a whole stream)
  lumvane new-stream NAME          a stream; new tabs go there with -s NAME
  lumvane rename-stream STREAM NAME

  While attached, Ctrl-\ then:     d detach, n/p next/previous tab, c new tab, l list,
                                   Ctrl-\ send Ctrl-\ itself

  lumvane pair                     pair your iPhone: a QR code to scan in the app
  lumvane devices                  paired devices; devices approve|remove|view|full ID
  lumvane status                   the relay connection and devices
  lumvane approvals                agents' pending permission requests
  lumvane approve ID allow|deny    answer one here

For agents and scripts (the same as the Mac app's lumvane command):
  lumvane tree                     the layout as JSON
  lumvane new-tab [--stream S] [--run CMD] [--command CMD] [--cwd DIR] [--title T]
  lumvane send PANE TEXT [--no-enter]
  lumvane background [PANE] | --tab T | --stream S   out of the way, after the other tabs,
                                   never notifying (it keeps running); no target: this tab
  lumvane foreground [PANE] | --tab T | --stream S   back with the others
  lumvane settle [PANE] | --tab T | --stream S   dealt with, its finished marks go,
                                   shown tucked away until it works or needs you again
                                   (unsettle: undo); untouched for 7 days a tab settles by
                                   itself (LUMVANE_AUTO_SETTLE_DAYS; 0: never)
  lumvane snooze [PANE] | --tab T | --stream S --for 30m|2h|1d
                                   quiet until then, then flagged again; an approval, a
                                   question or an error wakes it early (unsnooze: now)
  lumvane whoami [PANE]            where you are: your pane, its tab and stream (and its agent)
  lumvane key PANE KEY…            press keys in a terminal: down, up, enter, escape, tab,
                                   space, ctrl-c, alt-b, shift-tab, a, 3 (menus and forms)
  lumvane read PANE [--screen] [--max N]   the agent there: its latest turn
  lumvane wait PANE [--timeout SECONDS]   until its turn ends, then as read
  lumvane show FILE [--title TEXT]   show a page (.html), a diagram (.svg) or a picture
                                   in this chat on the phone (sandboxed there: nothing loads)
  lumvane secret NAME [--why TEXT] -- CMD…   ask for a secret on your phone (a private
                                   card), then run CMD with it in $NAME; never in the terminal
  lumvane secret NAME [--why TEXT] --out FILE   or into FILE (mode 600)
  lumvane history search WORDS…    past sessions' turns (lumvane history help)

Scheduled commands (run by the daemon, each in its own tab):
  lumvane schedule add (--every 1h | --at HH:MM) --run CMD [--stream S] [--name N] [--cwd DIR]
  lumvane schedule ls | rm ID | run ID   list them, remove one, run one now

For assistants and bots (MCP, the Model Context Protocol, over stdin/stdout):
  lumvane mcp [--read-only] [--socket PATH]   tools to see, read and drive streams and
                                   agents; the MCP client gets full control and can type into
                                   any agent or shell; --read-only: only look

Setup:
  lumvane install claude|codex|omp|shell   connect an agent (or shell) to Lumvane
  lumvane serve                    run the daemon in the foreground (systemd, etc.)
  lumvane stop                     stop the daemon (every terminal ends)
  lumvane service                  print a systemd user unit for the daemon

Settings (environment, read by the daemon): LUMVANE_HOME (default ~/.lumvane),
LUMVANE_RELAY (default https://relay.lumvane.dev), LUMVANE_NAME (default: the host name).
)usage";

// The commands that work without being shown in the usage text, in its
// form: what their -h prints.
constexpr std::string_view kUnlisted = R"usage(  lumvane focus --pane PANE | --tab T   the tab that lumvane goes back to
  lumvane equalize                 nothing to even out: a tab has one terminal
  lumvane split [--stream S] [--run CMD] [--cwd DIR]   a new tab (there are no splits
                                   on a server)
  lumvane hook AGENT EVENT [PAYLOAD]   one agent hook event for the daemon (the
                                   installed hooks run it)
  lumvane help                     this text (also -h, --help)
  lumvane version                  the build id (also -v, --version)
)usage";

// The blank that stands before the description column. It has to match the texts: a continuation
// line indented by less would be read as a synopsis that doesn't match, and it and the lines after
// it would be dropped from the command's help.
constexpr std::string_view kContinued = "                                   ";

// Appends the lines of text that start with synopsis (after their two
// spaces, and followed by a space or the line's end), each with its
// continuation lines.
void linesOf(std::string_view text, std::string_view synopsis, std::string& out) {
  // True from a matching synopsis until the next line that isn't a continuation, so a block's
  // lines are taken or skipped together.
  bool taking = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The line keeps its line feed, so what is appended is whole lines. A last line without one
    // runs to the end of the text. Either way at least one character is removed, so the loop ends.
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    // This has to come before the two-space test, because a continuation line starts with two
    // spaces as well and would end its own block.
    if (line.starts_with(kContinued)) {
      if (taking) out += line;
      continue;
    }
    // Any other line ends the block before it, whether it is blank, a heading or the next command.
    taking = false;
    // Headings such as "Setup:" start in the first column and can't match.
    if (!line.starts_with("  ")) continue;
    std::string_view rest = line.substr(2);
    if (!rest.starts_with(synopsis)) continue;
    rest.remove_prefix(synopsis.size());
    // Makes the match end at a word: "lumvane new" takes the line "lumvane new [NAME]" but not
    // "lumvane new-tab" or "lumvane new-stream". The empty case is a synopsis that ends the text
    // without a line feed. The scan goes on after a match, so "lumvane secret" gets both of its
    // entries.
    taking = rest.empty() || rest[0] == ' ' || rest[0] == '\n';
    if (taking) out += line;
  }
}

}  // namespace

std::string_view usageText() { return kUsage; }

// Gives the shown commands first, then the unlisted ones, each in text order. A synopsis that
// matches nothing gives an empty string. A short one matches widely: "lumvane" alone takes every
// command's lines from both texts.
std::string usageLines(std::string_view synopsis) {
  std::string out;
  linesOf(kUsage, synopsis, out);
  linesOf(kUnlisted, synopsis, out);
  return out;
}

// These lines have the same form as the main text, which is what lets linesOf read both.
std::string_view unlistedUsage() { return kUnlisted; }

}  // namespace lumvane::cli
