// The turns of a transcript as the history reads them: a fresh transcript
// reader for the agent fed an archive copy, its chat items rendered as the
// plain text of turns, and each turn cut into the texts of its chunks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "chat/transcript.h"

namespace lumvane::history {

inline constexpr size_t kChunkBytes = 1800;
// A long turn's first line, as it heads its later pieces, at most.
inline constexpr size_t kFirstLineBytes = 300;

// The agent's label in turn texts ("Claude", "Codex", "oh-my-pi", "Antigravity").
std::string_view agentName(std::string_view agent);

struct TurnsAndTitle {
  std::vector<std::string> turns;
  std::string title{};
};
// The turn texts of a transcript's lines, read with a fresh reader for the
// agent, and the transcript's title.
TurnsAndTitle turnsAndTitle(std::string_view agent, const std::vector<std::string_view>& lines);
// The turn texts and title of what a reader for the agent has been fed.
TurnsAndTitle turnsOf(std::string_view agent, const chat::Transcript& reader);
std::vector<std::string> Turns(std::string_view agent, const std::vector<std::string_view>& lines);
// The pieces of a file's text between line feeds, the last one included.
std::vector<std::string_view> splitLines(std::string_view text);

// The chunk texts of one turn: pieces of at most 1,800 bytes, cut after a
// line feed in their second half where there is one, later pieces headed
// by the turn's first line.
std::vector<std::string> split(std::string_view turn);

// A fresh turns reader for the agent fed the whole archive copy at path, a
// block of lines at a time, so that memory follows what the reader keeps
// of the session rather than the copy's size.
Result<std::unique_ptr<chat::Transcript>> readCopy(std::string_view agent, const std::string& path);
// The turns and title of an archive copy as the index and `history show`
// read it (readCopy).
Result<TurnsAndTitle> readTurns(std::string_view agent, const std::string& path);

inline constexpr std::string_view kSpace = " \t\n\r\v\f";

// s without the white space (trimSpace's) at its ends, as a view.
inline std::string_view trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

// The chunk texts of one turn, as split gives them, each handed to fn as a
// view that lives until fn returns.
template <class Fn>
void eachPiece(std::string_view turn, Fn&& fn) {
  if (turn.size() <= kChunkBytes) return fn(turn);
  std::string_view firstLine = turn.substr(0, turn.find('\n'));
  std::string prefix;
  if (firstLine.size() > kFirstLineBytes) {
    prefix = cutBytes(firstLine, kFirstLineBytes);
    prefix += "…";
  } else {
    prefix = firstLine;
  }
  prefix += "\n…\n";
  std::string joined;
  size_t pos = 0;
  bool first = true;
  while (pos < turn.size()) {
    size_t end = turn.size();
    if (turn.size() - pos > kChunkBytes) {
      end = pos + kChunkBytes;
      size_t lf = turn.substr(pos, kChunkBytes).rfind('\n');
      if (lf != std::string_view::npos && lf > kChunkBytes / 2) end = pos + lf + 1;
      while (end > pos && (static_cast<unsigned char>(turn[end]) & 0xC0) == 0x80) end--;
      // Text that is not UTF-8 could hold nothing but continuation bytes:
      // cut it where it stands rather than never moving on.
      if (end == pos) end = pos + kChunkBytes;
    }
    std::string_view piece = turn.substr(pos, end - pos);
    if (first) {
      fn(trimmed(piece));
    } else {
      joined.assign(prefix);
      joined += piece;
      fn(trimmed(joined));
    }
    first = false;
    pos = end;
  }
}

// Calls fn with each turn text of what the reader has been fed, as turnsOf
// gives them, each a view into one buffer that is made once and lives until
// fn returns: the chunker takes them from there without a copy of its own.
template <class Fn>
void eachTurn(std::string_view agent, const chat::Transcript& reader, Fn&& fn) {
  std::string cur;
  auto close = [&] {
    std::string_view t = trimmed(cur);
    if (!t.empty()) fn(t);
    cur.clear();
  };
  const std::string_view label = agentName(agent);
  for (const chat::Item& it : reader.Items()) {
    if (it.K == "user") {
      close();
      cur += "Me: ";
      cur += it.Text;
      cur += '\n';
    } else if (it.K == "assistant") {
      cur += label;
      cur += ": ";
      cur += it.Text;
      cur += '\n';
    } else if (it.K == "tool") {
      cur += '[';
      cur += it.Tool;
      cur += "] ";
      cur += it.Title;
      if (it.Status == "error") cur += " (failed)";
      cur += '\n';
    } else if (it.K == "note") {
      cur += '(';
      cur += it.Text;
      cur += ")\n";
    }
  }
  close();
}

}  // namespace lumvane::history
