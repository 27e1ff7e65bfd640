// remote-audit.log: which phone actions leave a line, and what it holds.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/remote/remote_audit.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using nlohmann::json;

namespace {

protocol::PairedClient phone() {
  protocol::PairedClient c;
  c.CID = "abcdefgh12345678";
  c.Name = "My <phone>";
  return c;
}

std::optional<json> line(const std::string& action, const json& msg) {
  auto l = auditLine(action, msg, phone(), 1765800000000);
  if (!l) return std::nullopt;
  EXPECT_EQ(l->back(), '\n');
  EXPECT_EQ(l->find('\n'), l->size() - 1);
  return json::parse(*l);
}

TEST(AuditLine, TypedText) {
  std::string long250;
  for (int i = 0; i < 250; i++) long250 += i % 2 ? "é" : "a";  // 375 bytes
  auto l = line("text", {{"t", "text"}, {"pane", 3}, {"text", long250}, {"submit", "1"}, {"files", {"u1"}}});
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["action"], "text");
  EXPECT_EQ((*l)["device"], "My <phone>");
  EXPECT_EQ((*l)["cid"], "abcdefgh12345678");
  EXPECT_EQ((*l)["pane"], 3);
  EXPECT_EQ((*l)["chars"], 375);
  EXPECT_EQ((*l)["submit"], true);
  std::string cut = (*l)["text"];
  EXPECT_EQ(cut, long250.substr(0, 100 + 99 * 2) + "\u2026");  // 199 code points
  EXPECT_FALSE(l->contains("files"));
  EXPECT_FALSE(l->contains("t"));
  // The time is local RFC 3339 with whole seconds and the zone offset.
  std::string at = (*l)["at"];
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(2025-12-1[456]T\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << at;

  // Short texts stay whole; a text of exactly 200 characters too.
  EXPECT_EQ((*line("text", {{"text", std::string(200, 'x')}}))["text"], std::string(200, 'x'));
  auto plain = line("text", {{"text", 12.5}, {"submit", "yes"}});
  EXPECT_EQ((*plain)["text"], "12.5");
  EXPECT_EQ((*plain)["chars"], 4);
  EXPECT_EQ((*plain)["submit"], false);
  EXPECT_EQ((*line("text", json::object()))["submit"], false);
  EXPECT_EQ((*line("text", {{"submit", true}}))["submit"], true);

  // A name with controls and a direction override is logged without them.
  auto named = phone();
  named.Name = "ph\x1b[2Jone\u202e\n";
  auto l2 = auditLine("key", {{"key", "enter"}}, named, 1765800000000);
  ASSERT_TRUE(l2);
  EXPECT_EQ(json::parse(*l2)["device"], "ph[2Jone");
}

TEST(AuditLine, WhichMessagesAreLogged) {
  // An upload is logged at its first chunk only.
  EXPECT_TRUE(line("upload", {{"id", "u1"}, {"seq", 0}, {"data", "AAAA"}}));
  EXPECT_TRUE(line("upload", {{"id", "u1"}, {"seq", "0"}}));
  EXPECT_FALSE(line("upload", {{"id", "u1"}, {"seq", 1}}));
  EXPECT_FALSE(line("upload", {{"id", "u1"}}));
  auto up = line("upload", {{"id", "u1"}, {"seq", 0}, {"data", "AAAA"}, {"name", "secret.txt"}});
  EXPECT_EQ(*up, json({{"action", "upload"}, {"at", (*up)["at"]}, {"cid", "abcdefgh12345678"}, {"device", "My <phone>"}, {"id", "u1"}}));

  // An HTTP request is logged for "/" only, with its port as it came.
  EXPECT_FALSE(line("http", {{"id", "r1"}, {"port", 3000}, {"path", "/index.html"}}));
  auto h = line("http", {{"id", "r1"}, {"port", "3000"}, {"path", "/"}, {"headers", {{"Cookie", "x"}}}, {"body", "QQ=="}});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["port"], "3000");
  EXPECT_EQ((*h)["id"], "r1");
  EXPECT_FALSE(h->contains("headers"));
  EXPECT_FALSE(h->contains("body"));

  // A decision's answers never reach the log; its id and the copied keys do,
  // of any JSON type.
  auto d = line("decide", {{"id", "a1"}, {"allow", true}, {"answers", {{"q", "s3cret"}}}, {"op", nullptr}, {"key", {1, 2}}});
  EXPECT_EQ((*d)["id"], "a1");
  EXPECT_TRUE((*d)["op"].is_null());
  EXPECT_EQ((*d)["key"], json({1, 2}));
  EXPECT_FALSE(d->contains("answers"));
  EXPECT_FALSE(d->contains("allow"));

  // Wake-ups.
  EXPECT_EQ((*line("woken", {{"status", 404}}))["status"], 404);
  EXPECT_EQ((*line("wake-failed", {{"error", "refused"}}))["error"], "refused");
}

// Whatever the phone chose is cut as the typed text is: texts, and arrays
// or objects too long for the bound by their JSON text.
TEST(AuditLine, PhoneChosenFieldsAreBounded) {
  json bigArray = json::array();
  for (int i = 0; i < 10000; i++) bigArray.push_back(i);
  auto l = line("key", {{"key", std::string(100000, 'k')}, {"pane", bigArray}, {"id", 7}});
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["key"], std::string(199, 'k') + "\u2026");
  EXPECT_EQ((*l)["pane"], bigArray.dump().substr(0, 199) + "\u2026");
  EXPECT_EQ((*l)["id"], 7);
  EXPECT_LT(l->dump().size(), 1000u);
}

// Neither a FIFO nor a link takes a line; the queued log drops what does not
// fit and writes the rest in order.
TEST(AuditLog, OnlyARegularFileAndABoundedQueue) {
  lumvane::testing::TempDir dir;
  std::string path = dir.path() + "/remote-audit.log";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  audit(dir.path(), "key", {{"key", "enter"}}, phone());  // returns: nobody reads the FIFO
  {
    AuditLog log(dir.path());
    log.record("key", {{"key", "enter"}}, phone());
    log.flush();
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::string target = dir.path() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  audit(dir.path(), "key", {{"key", "enter"}}, phone());
  EXPECT_FALSE(readFile(target).ok());
  ASSERT_EQ(unlink(path.c_str()), 0);

  AuditLog log(dir.path(), 4);
  for (int i = 0; i < 50; i++) log.record("key", {{"pane", i}}, phone());
  log.flush();
  std::string text = readFile(path).value();
  std::vector<int> panes;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    panes.push_back(json::parse(text.substr(start, nl - start))["pane"]);
  ASSERT_FALSE(panes.empty());
  EXPECT_LE(panes.size(), 50u);
  EXPECT_TRUE(std::is_sorted(panes.begin(), panes.end()));
  EXPECT_EQ(panes[0], 0);
}

TEST(AuditLog, AppendsPrivateLines) {
  lumvane::testing::TempDir dir;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 25; j++) audit(dir.path(), "key", {{"pane", i}, {"key", std::string(3000, 'k')}}, phone());
    });
  for (auto& t : ts) t.join();
  std::string path = dir.path() + "/remote-audit.log";
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Concurrent lines never interleave.
  std::string text = readFile(path).value();
  size_t n = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, n++)
    EXPECT_TRUE(json::accept(text.substr(start, nl - start)));
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(start, text.size());

  // A folder that cannot take the file drops the line quietly.
  audit(dir.path() + "/missing", "key", json::object(), phone());
}

}  // namespace
