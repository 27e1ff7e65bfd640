#include "daemon/remote/ports.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "daemon/daemon.h"
#include "daemon/peer.h"

namespace lumvane {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A whole unsigned number of the given base, or none.
std::optional<unsigned long> parseUnsigned(std::string_view s, int base, unsigned long max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// The numeric entries of a /proc folder.
std::vector<std::string> numericEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  closedir(d);
  return out;
}

void readTable(const char* path, std::map<unsigned long, int>& inodes) {
  std::ifstream f(path);
  if (!f) return;
  std::string text, line;
  while (std::getline(f, line)) {
    if (line.size() > 64 * 1024) continue;
    text += line;
    text += '\n';
  }
  parseTCPTable(text, inodes);
}

}  // namespace

void parseTCPTable(std::string_view text, std::map<unsigned long, int>& inodes) {
  bool heading = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (heading) {
      heading = false;
      continue;
    }
    auto f = fields(line);
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: listening
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = parseUnsigned(f[1].substr(colon + 1), 16, 0xffff);  // a port, nothing wider
    auto inode = parseUnsigned(f[9], 10, ~0UL);
    if (!port || !inode) continue;
    inodes[*inode] = static_cast<int>(*port);
  }
}

std::optional<int64_t> paneByAncestry(long pid, const std::map<long, long>& parents,
                                      const std::map<long, int64_t>& shells) {
  long cur = pid;
  for (int n = 0; n < kPortAncestry && cur >= 2; n++) {
    if (auto s = shells.find(cur); s != shells.end()) return s->second;
    auto p = parents.find(cur);
    cur = p == parents.end() ? 0 : p->second;
  }
  return std::nullopt;
}

PortMap listeningPorts(const std::map<long, int64_t>& shells) {
  std::map<unsigned long, int> inodes;
  readTable("/proc/net/tcp", inodes);
  readTable("/proc/net/tcp6", inodes);
  if (inodes.empty() || shells.empty()) return {};

  std::map<long, long> parents;
  for (const auto& name : numericEntries("/proc")) {
    auto pid = parseUnsigned(name, 10, 1UL << 30);
    if (pid) parents[static_cast<long>(*pid)] = procStat(static_cast<pid_t>(*pid), 1);
  }

  std::map<int64_t, std::set<int>> found;
  for (const auto& [pid, parent] : parents) {
    auto pane = paneByAncestry(pid, parents, shells);
    if (!pane) continue;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : numericEntries(fdDir)) {
      char link[128];
      ssize_t n = readlink((fdDir + "/" + fd).c_str(), link, sizeof link);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) continue;
      std::string_view l(link, static_cast<size_t>(n));
      if (!l.starts_with("socket:[") || !l.ends_with("]")) continue;
      auto inode = parseUnsigned(l.substr(8, l.size() - 9), 10, ~0UL);
      if (!inode) continue;
      if (auto it = inodes.find(*inode); it != inodes.end()) found[*pane].insert(it->second);
    }
  }
  PortMap out;
  for (auto& [pane, ports] : found) out[pane] = std::vector<int>(ports.begin(), ports.end());
  return out;
}

PortMap listeningPorts(Daemon& d) {
  return listeningPorts(d.paneShells());
}

bool PortTable::due(bool anySession, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!anySession) return false;
  if (at_ && now - *at_ < kPortScanEvery) return false;
  at_ = now;
  return true;
}

bool PortTable::store(PortMap ports) {
  std::lock_guard lk(mu_);
  bool changed = ports != ports_;
  ports_ = std::move(ports);
  return changed;
}

PortMap PortTable::ports() const {
  std::lock_guard lk(mu_);
  return ports_;
}

std::vector<int> PortTable::of(int64_t pane) const {
  std::lock_guard lk(mu_);
  auto it = ports_.find(pane);
  return it == ports_.end() ? std::vector<int>{} : it->second;
}

void scanPorts(Daemon& d, PortTable& table, bool anySession) {
  if (!table.due(anySession)) return;
  if (table.store(listeningPorts(d))) d.touch();
}

}  // namespace lumvane
