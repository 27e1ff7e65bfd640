// A phone-link test peer (testing/phone-link) that prints one JSON value a
// line: its lines are read on demand, and the ones a wait passes over are
// kept for later waits.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/line_peer.h"

namespace lumvane::testing {

// For next(): a line whose "t" is type, and an opened record from the host
// whose message's "t" is type.
inline std::function<bool(const nlohmann::json&)> ofType(const std::string& type) {
  return [type](const nlohmann::json& v) { return v.is_object() && v.value("t", "") == type; };
}
inline std::function<bool(const nlohmann::json&)> recordOf(const std::string& type) {
  return [type](const nlohmann::json& v) {
    return v.is_object() && v.value("t", "") == "rec" && v["msg"].is_object() && v["msg"].value("t", "") == type;
  };
}

class JsonPeer {
 public:
  // args[0] is the script's name in testing/phone-link.
  JsonPeer(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::string node = nodeForPeers();
    EXPECT_FALSE(node.empty()) << "node or testing/phone-link/node_modules missing: run scripts/setup.sh";
    args.insert(args.begin(), node);
    args[1] = phoneLinkDir() + "/" + args[1];
    peer_ = std::make_unique<LinePeer>(args, env);
  }
  // The first line (seen before or arriving within the time) that matches.
  std::optional<nlohmann::json> next(const std::function<bool(const nlohmann::json&)>& pred,
                                     std::chrono::milliseconds t = std::chrono::seconds(20)) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (pred(*it)) {
        nlohmann::json v = *it;
        seen_.erase(it);
        return v;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + t;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = peer_->readLine(left);
      if (!line) return std::nullopt;
      nlohmann::json v = nlohmann::json::parse(*line, nullptr, false);
      if (pred(v)) return v;
      seen_.push_back(v);
    }
  }
  void send(const nlohmann::json& v) { peer_->send(v.dump()); }
  LinePeer& peer() { return *peer_; }

 private:
  std::unique_ptr<LinePeer> peer_;
  std::deque<nlohmann::json> seen_;
};

}  // namespace lumvane::testing
