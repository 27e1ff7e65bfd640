/*
 * Requests a pairing from the daemon, shows its link as text and as a QR code, and asks about the
 * code once a second until a device has paired or the time is up. The answer typed at the terminal
 * then decides whether that device is approved or removed. With --json the pairing is printed and
 * nothing waits; --link only leaves out the drawing.
 */
#include "cmd/lumvane/pair_cmd.h"

#include <fcntl.h>
#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json_out.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "cmd/lumvane/client.h"
#include "daemon/request.h"

namespace lumvane::cli {

using nlohmann::json;

namespace {

// Flushes each time because the [y/N] prompt has no newline and must show before the answer is
// read.
void out(const std::string& s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

std::string textOf(const json& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? "" : jsonValueText(*it);
}

// One line from the controlling terminal, even when standard input is
// redirected; empty when there is none.
std::string readTTYLine() {
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    // Must come before the test below, which would take an interrupted read for the end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || line.size() > 256) break;
    line.push_back(c);
  }
  ::close(fd);
  return line;
}

}  // namespace

std::optional<QRCode> encodeQR(const std::string& text) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!q) return std::nullopt;
  QRCode code;
  code.n = q->width;
  code.dark.resize(static_cast<size_t>(q->width) * q->width);
  // Only the lowest bit of a libqrencode module byte is its colour; the others describe the
  // module's role.
  for (size_t i = 0; i < code.dark.size(); i++) code.dark[i] = q->data[i] & 1;
  QRcode_free(q);
  return code;
}

std::string renderQR(const QRCode& code) {
  std::string s;
  // Rows and columns outside the code read as light, which makes the border. With n = 21 the rows
  // start at -2, 0, ... 22, giving 13 lines.
  for (int row = -2; row < code.n + 2; row += 2) {
    s += "  ";
    for (int col = -2; col <= code.n + 1; col++) {
      bool up = code.at(row, col), down = code.at(row + 1, col);
      if (!up && !down)
        s += "\u2588";
      else if (!up && down)
        s += "\u2580";
      else if (up && !down)
        s += "\u2584";
      else
        s += " ";
    }
    s += "\n";
  }
  return s;
}

bool approves(const std::string& answer) {
  // The first word is the answer; what follows it does not count.
  std::string a = asciiLower(trimSpace(answer));
  // Without white space the position is npos and the whole word stays: "yes please" becomes "yes",
  // while "yess" is refused.
  a = a.substr(0, a.find_first_of(" \t\r\n\v\f"));
  return a == "y" || a == "yes";
}

int pairCmd(const std::string& word, const Args& args) {
  // A word it does not know must not open a pairing anyway.
  if (args.size() > 1) return refuseWord(word, args[1]);
  std::string mode = args.empty() ? "" : args[0];
  if (!mode.empty() && mode != "--json" && mode != "--link") return refuseWord(word, mode);
  json req = {{"cmd", "pair"}, {"approval", true}};
  json answer = call(req);
  if (failed(answer)) return 1;
  std::string link = textOf(answer, "link");
  std::string code = textOf(answer, "code");
  if (mode == "--json") {
    nlohmann::ordered_json o;
    o["code"] = code;
    o["fingerprint"] = answer.contains("fingerprint") ? answer["fingerprint"] : json(nullptr);
    o["link"] = link;
    out(writeJSON(o) + "\n");
    return 0;
  }
  // A link too long for a QR code just goes undrawn; the text below still carries it.
  if (mode != "--link")
    if (auto qr = encodeQR(link)) out(renderQR(*qr));
  out("\nScan this in the Lumvane app on your iPhone (Pair Another Computer \u2192 Scan QR Code),\n"
      "or paste the link there:\n\n  " +
      link + "\n\n");
  out("This server is " + quote(textOf(answer, "host")) +
      ". Its key's fingerprint, which the app shows before pairing:\n\n  " + textOf(answer, "fingerprint") +
      "\n\n");
  out("Waiting for a device (the code works once, for 5 minutes)\u2026\n");

  // A missing or unreadable expiry counts as 0, so the loop gives up on its first check instead of
  // waiting forever.
  int64_t expires = answer.contains("expires") ? wholeNumber(answer["expires"]).value_or(0) : 0;
  json status;
  for (;;) {
    if (nowMillis() >= expires) {
      out("The code expired: lumvane pair for a new one.\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    json ask = {{"cmd", "pair-status"}, {"code", code}};
    status = call(ask);
    // Anything but a boolean true keeps the loop asking until the expiry.
    if (auto p = status.find("paired"); p != status.end() && p->is_boolean() && p->get<bool>()) break;
  }
  json device = status.contains("device") ? status["device"] : json::object();
  std::string name = device.is_object() ? textOf(device, "name") : "";
  std::string cid = device.is_object() ? textOf(device, "cid") : "";
  // The name is the phone's own choice: nothing in it may pass for our text.
  out("\n" + stripControls(name) + " (" + stripControls(cid) +
      ") paired. Let it see and control this server's terminals? [y/N] ");
  // With no terminal or at end of input the line is empty, which does not approve, so the device
  // is removed.
  if (approves(readTTYLine())) {
    // Sends the cid as received; only the printed copy is stripped.
    json ok = {{"cmd", "device"}, {"op", "approve"}, {"cid", cid}};
    if (failed(call(ok))) return 1;
    out("Done: it connects now. (lumvane devices lists devices; remove one any time.)\n");
    return 0;
  }
  json rm = {{"cmd", "device"}, {"op", "remove"}, {"cid", cid}};
  (void)call(rm);
  out("Removed it.\n");
  return 1;
}

}  // namespace lumvane::cli
