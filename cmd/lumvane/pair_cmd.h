// lumvane pair: pairs a phone from a shell, drawing the pairing link as a
// QR code in the terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

// A QR code: n x n modules, row by row, true for dark.
struct QRCode {
  int n = 0;
  std::vector<bool> dark;
  bool at(int row, int col) const {
    return row >= 0 && col >= 0 && row < n && col < n && dark[static_cast<size_t>(row) * n + col];
  }
};

// The smallest code at error-correction level L that holds text; none when
// it does not fit.
std::optional<QRCode> encodeQR(const std::string& text);
// Two module rows to a line in half blocks, light modules drawn in the
// foreground colour, with a light border of two modules.
std::string renderQR(const QRCode& code);
// Whether the answer to "[y/N]" approves: its first word is y or yes, any
// case, white space around it allowed.
bool approves(const std::string& answer);

int pairCmd(const std::string& word, const Args& args);

}  // namespace lumvane::cli
