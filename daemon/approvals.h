// Pending permission requests, questions and secret requests: filed while a
// phone can answer, settled by the first decision, an answer in the
// terminal, the asker going away or the time-out, and logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.h"

namespace lumvane {

class Daemon;
struct Conn;

struct Option {
  std::string Label;
  std::string Description;
};

struct Question {
  std::string Text;  // "question"
  std::string Header;
  std::vector<Option> Options;
  bool MultiSelect = false;
};

struct SecretAsk {
  std::string Name;
  std::string Why;
};

struct Approval {
  std::string ID;
  int64_t Pane = 0;
  std::string Agent;
  std::string Tool;
  std::string Summary;
  std::string Detail;
  std::vector<Question> Questions;
  std::optional<SecretAsk> Secret;
  int64_t CreatedAt = 0;

  nlohmann::ordered_json toJSON() const;
};

struct Decision {
  std::optional<bool> allow;
  std::optional<nlohmann::json> answers;
  std::string why;
};

class Approvals {
 public:
  explicit Approvals(Daemon& d) : d_(d) {}

  // Blocks until the request settles; the reply the agent's hook expects.
  nlohmann::ordered_json request(Conn& c, int64_t pane, const std::string& agent, const nlohmann::json& payload);
  // Marks the pane as waiting (text) or clears an approval mark (empty).
  void waiting(int64_t pane, const std::string& text);
  std::vector<Approval> items();
  nlohmann::ordered_json itemsJSON();
  // True when the decision reached a request that had not settled yet.
  bool decide(const std::string& id, bool allow, std::optional<nlohmann::json> answers, const std::string& who);
  // A secret request from a pane; blocks until settled.
  nlohmann::json secret(Conn& c, int64_t pane, const std::string& name, const std::string& why);

  // Durations, shortened by tests.
  std::chrono::milliseconds timeout{590000};
  std::chrono::milliseconds secretTimeout{600000};
  std::chrono::milliseconds keepAliveEvery{2000};
  std::chrono::milliseconds watchEvery{1000};

 private:
  struct Pending;
  // Files the request, keeps the connection alive and waits; returns the
  // decision taken (never both a queued decision and another outcome).
  Decision wait(Conn& c, const Approval& a, std::chrono::milliseconds limit, const std::string& timeoutWho,
                const std::string& goneWho, const std::string& transcript, const std::string& tool);
  void log(const std::string& decision, const std::string& who, const Approval& a);

  Daemon& d_;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pending>> pending;
};

// Pure helpers of the request.
nlohmann::ordered_json hookReply(std::optional<bool> allow, const std::vector<Question>& questions,
                                 const nlohmann::json& input, const std::optional<nlohmann::json>& answers);
std::string summarize(const std::string& tool, const nlohmann::json& input);
std::string waitingText(const std::string& tool, const nlohmann::json& input);
std::optional<std::vector<Question>> parseQuestions(const nlohmann::json& input);
std::string questionsSummary(const std::vector<Question>& questions);
std::optional<nlohmann::json> validAnswers(const std::vector<Question>& questions, const nlohmann::json& answers);
bool validSecretName(const std::string& name);
// The first n code points of s, with "…" when s had more than max.
std::string cutRunes(const std::string& s, size_t max, size_t keep);
std::string newApprovalID();

}  // namespace lumvane
