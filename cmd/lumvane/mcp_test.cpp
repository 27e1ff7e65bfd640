// The MCP server: framing, the error table, ids and member names, running,
// cancelling and draining calls, the line limit, and the command itself.
#include "cmd/lumvane/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_in.h"
#include "testing/cli_test_util.h"
#include "cmd/lumvane/mcp_test_util.h"
#include "history/embed_service_test_util.h"
#include "history/store.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every line of output for the given input (one line each, a line feed
// added), the server started afresh. An expected line ending in "*" is a
// prefix.
struct LinesCase {
  std::string name;
  std::vector<std::string> in;
  std::vector<std::string> out;
  bool readOnly = false;
};

void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); i++) {
    if (!want[i].empty() && want[i].back() == '*')
      EXPECT_THAT(got[i], StartsWith(want[i].substr(0, want[i].size() - 1)));
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

TEST(McpServer, LinesTable) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string batch =
      R"j({"error":{"code":-32600,"message":"batches aren't supported (MCP 2025-06-18)"},"id":null,"jsonrpc":"2.0"})j";
  const std::vector<LinesCase> cases = {
      {"blank lines", {"", "   ", "\t \t"}, {}},
      {"CRLF", {ping + "\r", " " + ping + " \r"}, {pong, pong}},
      {"batch", {"[", "[" + ping + "]", "  [ 1, 2"},
       {batch, batch, batch}},
      {"not JSON",
       {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping")", "5", R"("ping")", R"({"jsonrpc":2,"id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", "null", " null "},
       {R"({"error":{"code":-32700,"message":"not JSON: parse error at line 1*)",
        R"({"error":{"code":-32700,"message":"not JSON: *)",
        R"({"error":{"code":-32700,"message":"not JSON: expected an object, not number"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"not JSON: expected an object, not string"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"not JSON: \"jsonrpc\" is not a string"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"not JSON: \"method\" is not a string"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"not JSON: expected an object, not null"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"not JSON: expected an object, not null"},"id":null,"jsonrpc":"2.0"})"}},
      {"not JSON, said once",
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\x01\"}"},
       {R"({"error":{"code":-32700,"message":"not JSON: a string left open or holding a control byte, a NUL byte, )"
        R"(or nesting deeper than )" + std::to_string(kMaxJSONDepth) + R"( levels"},"id":null,"jsonrpc":"2.0"})"}},
      {"jsonrpc must be 2.0",
       {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"id":"x","method":"ping"})",
        R"({"jsonrpc":null,"id":2,"method":"tools/call","params":{"name":"list_streams"}})"},
       {R"({"error":{"code":-32600,"message":"\"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32600,"message":"\"jsonrpc\" must be \"2.0\""},"id":"x","jsonrpc":"2.0"})",
        R"({"error":{"code":-32600,"message":"\"jsonrpc\" must be \"2.0\""},"id":2,"jsonrpc":"2.0"})"}},
      {"no reply",
       {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","id":1,"method":""})", R"({"jsonrpc":"1.0","id":1,"result":{}})",
        R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        "{}", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"x"})"},
       {}},
      {"ids as they came",
       {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"a<b&c>","method":"ping"})",
        R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":-0,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1E+400,"method":"tools/list2"})",
        R"({"jsonrpc":"2.0","id" :  7 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
        "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",
        R"({"jsonrpc":"2.0","id":"\u00e9\u2028","method":"ping"})", R"({"jsonrpc":"2.0","id":true,"method":"ping"})"},
       {R"({"id":"abc","jsonrpc":"2.0","result":{}})", R"({"id":"a\u003cb\u0026c\u003e","jsonrpc":"2.0","result":{}})",
        R"({"id":1.0,"jsonrpc":"2.0","result":{}})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})",
        R"({"id":-0,"jsonrpc":"2.0","result":{}})",
        R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})",
        R"({"id":1e400,"jsonrpc":"2.0","result":{}})",
        R"({"error":{"code":-32601,"message":"no method tools/list2"},"id":-1E+400,"jsonrpc":"2.0"})",
        R"({"id":7,"jsonrpc":"2.0","result":{}})", R"({"id":"7","jsonrpc":"2.0","result":{}})",
        "{\"id\":\"\xef\xbf\xbd\",\"jsonrpc\":\"2.0\",\"result\":{}}",
        "{\"id\":\"\xc3\xa9\\u2028\",\"jsonrpc\":\"2.0\",\"result\":{}}", R"({"id":true,"jsonrpc":"2.0","result":{}})"}},
      {"member names in any case, exact first",
       {R"({"JSONRPC":"2.0","Id":5,"METHOD":"ping"})", R"({"jsonrpc":"2.0","id":1,"ID":2,"method":"ping"})",
        R"({"jsonrpc":"2.0","ID":1,"iD":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"method":"x","Method":"ping"})",
        R"({"jsonrpc":"2.0","id":4,"method":"ping","method":"nope"})"},
       {R"({"id":5,"jsonrpc":"2.0","result":{}})", R"({"id":1,"jsonrpc":"2.0","result":{}})",
        R"({"id":2,"jsonrpc":"2.0","result":{}})",
        R"({"error":{"code":-32601,"message":"no method x"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"no method nope"},"id":4,"jsonrpc":"2.0"})"}},
      {"unknown method", {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"},
       {R"({"error":{"code":-32601,"message":"no method resources/list"},"id":1,"jsonrpc":"2.0"})"}},
      {"missing argument", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_text","arguments":{"pane":3}}})"},
       {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Missing argument: text.","type":"text"}],"isError":true}})"}},
      {"missing argument, names in any case",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"NAME":"read_agent","Arguments":null}})"},
       {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Missing argument: pane.","type":"text"}],"isError":true}})"}},
      {"read-only refusal",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_text","arguments":{"pane":1,"text":"x"}}})"},
       {R"j({"error":{"code":-32602,"message":"send_text isn't available: this server is read-only (lumvane mcp --read-only)"},"id":1,"jsonrpc":"2.0"})j"},
       true},
      {"unknown tool", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Send_Text"}})"},
       {R"({"error":{"code":-32602,"message":"unknown tool Send_Text"},"id":1,"jsonrpc":"2.0"})"}, true},
      {"params missing", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"},
       {R"({"error":{"code":-32602,"message":"bad params: none given"},"id":1,"jsonrpc":"2.0"})"}},
      {"params not an object", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["list_streams"]})"},
       {R"({"error":{"code":-32602,"message":"bad params: expected an object, not array"},"id":1,"jsonrpc":"2.0"})"}},
      {"name not a string", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})"},
       {R"({"error":{"code":-32602,"message":"bad params: \"name\" is not a string"},"id":1,"jsonrpc":"2.0"})"}},
      {"arguments not an object",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_agent","arguments":[1]}})"},
       {R"({"error":{"code":-32602,"message":"bad params: \"arguments\" is not an object"},"id":1,"jsonrpc":"2.0"})"}},
      {"null params", {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})"},
       {R"({"error":{"code":-32602,"message":"unknown tool "},"id":1,"jsonrpc":"2.0"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessMCP s(c.readOnly);
    for (const auto& l : c.in) s.send(l);
    auto [lines, err] = s.finish();
    EXPECT_EQ(err, "");
    expectLines(lines, c.out);
  }
}

TEST(McpServer, InitializeVersions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"PROTOCOLVERSION":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"("2024-11-05")", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    InProcessMCP s;
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + (params.empty() ? "" : ",\"params\":" + params) + "}");
    auto line = s.readLine();
    ASSERT_TRUE(line);
    json r = json::parse(*line)["result"];
    EXPECT_EQ(r["protocolVersion"], want);
    EXPECT_EQ(r["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(r["serverInfo"]["name"], "lumvane");
    EXPECT_EQ(r["serverInfo"]["title"], "Lumvane");
    std::string version = runLumvane({"version"}).out;
    EXPECT_EQ("lumvane " + r["serverInfo"]["version"].get<std::string>() + "\n", version);
    EXPECT_THAT(r["instructions"].get<std::string>(), HasSubstr("send_text"));
  }
}

TEST(McpServer, ToolsListed) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    InProcessMCP s(readOnly);
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    auto line = s.readLine();
    ASSERT_TRUE(line);
    json r = json::parse(*line)["result"];
    EXPECT_FALSE(r.contains("nextCursor"));
    std::vector<std::string> names;
    for (const auto& t : r["tools"]) names.push_back(t["name"]);
    if (readOnly)
      EXPECT_EQ(names, (std::vector<std::string>{"list_streams", "read_agent", "wait_agent", "search_history",
                                                  "show_history"}));
    else
      EXPECT_EQ(names, (std::vector<std::string>{"list_streams", "read_agent", "wait_agent", "send_text", "new_stream",
                                                  "new_tab", "settle_tab", "set_background", "search_history",
                                                  "show_history"}));
    for (const auto& t : r["tools"]) {
      SCOPED_TRACE(t["name"].get<std::string>());
      const json& schema = t["inputSchema"];
      EXPECT_EQ(schema["type"], "object");
      EXPECT_EQ(schema["additionalProperties"], false);
      EXPECT_TRUE(schema["properties"].is_object());
      const json& a = t["annotations"];
      EXPECT_EQ(a["title"], t["title"]);
      bool ro = a["readOnlyHint"];
      EXPECT_EQ(a.contains("destructiveHint"), !ro);
      EXPECT_EQ(a.contains("idempotentHint"), !ro);
      if (schema["properties"].contains("pane")) {
        EXPECT_EQ(schema["properties"]["pane"],
                  json::parse(R"({"type":"integer","description":"A pane's id (list_streams shows them)."})"));
      }
    }
    const json& list = r["tools"][0];
    EXPECT_FALSE(list["inputSchema"].contains("required"));
    EXPECT_EQ(list["annotations"], json::parse(R"({"title":"List streams and tabs","readOnlyHint":true,"openWorldHint":false})"));
    if (!readOnly) {
      const json& send = r["tools"][3];
      EXPECT_EQ(send["inputSchema"]["required"], json::parse(R"(["pane","text"])"));
      EXPECT_EQ(send["annotations"], json::parse(R"({"title":"Send text to a pane","readOnlyHint":false,
        "openWorldHint":true,"destructiveHint":true,"idempotentHint":false})"));
    }
  }
}

class McpCalls : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LUMVANE_SOCKET", daemon.path().c_str(), 1); }
  FakeDaemon daemon{[](const json& req) {
    if (req.value("op", "") == "tree") return json{{"streams", json::array()}};
    return json{{"ok", true}};
  }};
};

TEST_F(McpCalls, CancelEndsARunningWaitWithoutAReply) {
  InProcessMCP s;
  s.send(callLine("7", "wait_agent", {{"pane", 3}, {"timeout_seconds", 60}}));
  ASSERT_TRUE(eventually([&] { return daemon.waiting() == 1; }));
  // Ids match as JSON text only: "7" is another id.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7","reason":"x"}})");
  s.send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_EQ(s.readLine(), R"({"id":8,"jsonrpc":"2.0","result":{}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(daemon.waiting(), 1);
  EXPECT_EQ(daemon.gone(), 0);

  s.send(R"({"method":"notifications/cancelled","params":{"RequestId":7}})");
  ASSERT_TRUE(eventually([&] { return daemon.gone() == 1; })) << "the daemon's connection is closed";
  s.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(s.readLine(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  auto start = std::chrono::steady_clock::now();
  auto [rest, err] = s.finish();
  EXPECT_EQ(err, "");
  EXPECT_EQ(rest, std::vector<std::string>{}) << "a cancelled call is never answered";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "nothing was left to wait for";
  EXPECT_EQ(daemon.requests()[0], json::parse(R"({"cmd":"wait","pane":3,"timeout":60})"));
}

// A search waiting on the embedding service stops waiting when its call is
// cancelled: the service sees its client go before its stall runs out.
TEST_F(McpCalls, CancelEndsASearchWaitingOnTheEmbeddingService) {
  TempDir t;
  const std::string store = t.path() + "/store";
  setenv("LUMVANE_HISTORY", store.c_str(), 1);
  lumvane::testing::EmbedService svc;
  svc.mode(lumvane::testing::EmbedService::Stall);
  ASSERT_TRUE(history::Open(store).value().SetConfig(svc.url(), "", "", "", ""));
  {
    InProcessMCP s;
    s.send(callLine("5", "search_history", {{"query", "lighthouses"}}));
    ASSERT_TRUE(eventually([&] { return svc.requests().size() == 1; }));
    s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
    EXPECT_TRUE(svc.stallEnded()) << "the search gave up waiting on the service";
    auto [rest, err] = s.finish();
    EXPECT_EQ(err, "");
    EXPECT_EQ(rest, std::vector<std::string>{});
  }
  unsetenv("LUMVANE_HISTORY");
}

TEST_F(McpCalls, RepliesComeAsCallsEnd) {
  InProcessMCP s;
  s.send(callLine("\"slow\"", "wait_agent", {{"pane", 4}, {"timeout_seconds", 1}}));
  ASSERT_TRUE(eventually([&] { return daemon.waiting() == 1; }));
  s.send(callLine("\"quick\"", "list_streams", json::object()));
  s.send(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto line = s.readLine();
    ASSERT_TRUE(line);
    json r = json::parse(*line);
    ids.push_back(r["id"]);
    if (r["id"] == "slow") {
      // A wait that timed out is no failure.
      EXPECT_EQ(r["result"]["isError"], false);
      EXPECT_THAT(r["result"]["content"][0]["text"].get<std::string>(), StartsWith("Still working after 1 s"));
    }
  }
  EXPECT_EQ(ids.back(), "slow");
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("slow", "quick", "ping"));
}

TEST_F(McpCalls, RunningCallsAreBounded) {
  mcpDrainTimeout = std::chrono::milliseconds(100);
  InProcessMCP s;
  const int calls = 200;
  for (int i = 1; i <= calls; i++) s.send(callLine(std::to_string(i), "wait_agent", {{"pane", i}, {"timeout_seconds", 60}}));
  ASSERT_TRUE(eventually([&] { return daemon.waiting() == static_cast<int>(kMaxRunningCalls); }));
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.readLine(), R"({"id":"p","jsonrpc":"2.0","result":{}})") << "the reader goes on";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(daemon.requests().size(), kMaxRunningCalls);

  // A queued call cancelled never runs; a running one cancelled makes room
  // for the next in the queue.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(kMaxRunningCalls + 1) + "}}");
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(eventually([&] { return daemon.requests().size() == kMaxRunningCalls + 1; }));
  EXPECT_EQ(daemon.requests().back()["pane"], kMaxRunningCalls + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(daemon.mostWaiting(), static_cast<int>(kMaxRunningCalls));

  // The end of input cancels the rest: none runs, none is answered.
  auto [rest, err] = s.finish();
  EXPECT_EQ(err, "");
  EXPECT_EQ(rest, std::vector<std::string>{});
  EXPECT_EQ(daemon.requests().size(), kMaxRunningCalls + 1);
  EXPECT_TRUE(eventually([&] { return daemon.waiting() == 0; }));
}

// Past the waiting calls' bound a call is refused at once, and the reader
// still sees the cancellation that makes room.
TEST_F(McpCalls, AFullQueueRefusesTheNextCallAndStillReads) {
  mcpDrainTimeout = std::chrono::milliseconds(100);
  InProcessMCP s;
  const size_t fill = kMaxRunningCalls + kMaxQueuedCalls;
  for (size_t i = 1; i <= fill; i++)
    s.send(callLine(std::to_string(i), "wait_agent", {{"pane", i}, {"timeout_seconds", 60}}));
  ASSERT_TRUE(eventually([&] { return daemon.waiting() == static_cast<int>(kMaxRunningCalls); }));
  s.send(callLine("\"over\"", "wait_agent", {{"pane", 1}}));
  auto answer = s.readLine();
  ASSERT_TRUE(answer) << "refused at once, while every slot is taken";
  auto refused = json::parse(*answer);
  EXPECT_EQ(refused["id"], "over");
  EXPECT_EQ(refused["error"]["code"], -32000);
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(eventually([&] { return daemon.requests().size() == kMaxRunningCalls + 1; }));
  auto [rest, err] = s.finish();
  EXPECT_EQ(err, "");
  EXPECT_EQ(rest, std::vector<std::string>{});
}

// Writes a line of n bytes (line feed included) of a ping with a long
// member, then more; counts what the server took.
TEST(McpServer, LinesUpTo16MiB) {
  auto pingOf = [](size_t n) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    std::string tail = "\"}\n";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  {
    InProcessMCP s;
    std::string line = pingOf(kMaxMCPLine);
    std::thread w([&] { (void)!write(s.inputFd(), line.data(), line.size()); });
    // Reading and parsing 16 MiB under the sanitizers on a loaded machine
    // takes a while.
    EXPECT_EQ(s.readLine(std::chrono::seconds(50)), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    w.join();
    s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(s.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{}})") << "the buffer is ready for short lines again";
    auto [rest, err] = s.finish();
    EXPECT_EQ(err, "");
  }
  {
    std::optional<InProcessMCP> s(std::in_place);
    s->send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    int pipeSize = fcntl(s->inputFd(), F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);
    // One byte more than fits, then 48 MiB more of the same line.
    std::string line = pingOf(kMaxMCPLine + 1);
    line.pop_back();
    line += std::string(48u << 20, 'b');
    std::atomic<size_t> written{0};
    std::thread w([&, fd = dup(s->inputFd())] {
      signal(SIGPIPE, SIG_IGN);
      while (written < line.size()) {
        ssize_t n = write(fd, line.data() + written, std::min<size_t>(line.size() - written, 1 << 16));
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      close(fd);
    });
    EXPECT_EQ(s->readLine(), R"({"id":0,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(eventually([&] { return s->finished(); }, std::chrono::seconds(50)));
    // The server has stopped reading: the writer is stuck on a full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(written, kMaxMCPLine + static_cast<size_t>(pipeSize) + (1 << 16));
    auto [rest, err] = s->finish();
    EXPECT_EQ(rest, std::vector<std::string>{});
    EXPECT_EQ(err, "a line of the input is over 16 MiB long");
    s.reset();  // the pipe's read end closes: the writer ends
    w.join();
    EXPECT_LT(written, line.size());
  }
}

TEST(McpCommand, Words) {
  RunResult help = runLumvane({"mcp", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: lumvane mcp [--read-only] [--socket PATH]\n"));
  EXPECT_THAT(help.out, HasSubstr(R"("command": "lumvane", "args": ["mcp"])"));
  EXPECT_EQ(runLumvane({"mcp", "help"}).out, help.out);

  RunResult bad = runLumvane({"mcp", "--read-only", "--verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "lumvane mcp: unknown option --verbose (lumvane mcp --help)\n");
  RunResult noPath = runLumvane({"mcp", "--socket"});
  EXPECT_EQ(noPath.status, 2);
  EXPECT_EQ(noPath.err, "lumvane mcp: --socket needs a path\n");

  RunResult quiet = runLumvane({"mcp", "--readonly", "--socket", "/tmp/lumvane-none.sock"}, {"LUMVANE_SOCKET="});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "lumvane mcp: using /tmp/lumvane-none.sock (read-only)\n");
}

// The real program: replies only on standard output; at the end of input
// a call that ends within 5 s is answered and one that doesn't is
// cancelled; exit 0.
TEST(McpCommand, EndOfInputDrainsThenCancels) {
  FakeDaemon daemon;
  std::string in = callLine("\"soon\"", "wait_agent", {{"pane", 1}, {"timeout_seconds", 1}}) + "\n" +
                   callLine("\"late\"", "wait_agent", {{"pane", 2}, {"timeout_seconds", 60}}) + "\n" +
                   R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n" +
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" + "not JSON\n";
  auto start = std::chrono::steady_clock::now();
  RunResult r = runLumvane({"mcp"}, {"LUMVANE_SOCKET=" + daemon.path()}, in);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "lumvane mcp: using " + daemon.path() + "\n");
  std::vector<json> replies;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    json v = json::parse(l, nullptr, false);
    ASSERT_TRUE(v.is_object()) << l;
    EXPECT_EQ(v["jsonrpc"], "2.0");
    replies.push_back(v);
  }
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_EQ(replies[3]["id"], "soon");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(eventually([&] { return daemon.gone() == 1; }));
}

TEST(McpCommand, TooLongALineExits1) {
  RunResult r = runLumvane({"mcp"}, {"LUMVANE_SOCKET=/tmp/lumvane-none.sock"},
                           R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + std::string(kMaxMCPLine + 10, ' '));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_THAT(r.err, HasSubstr("lumvane mcp: a line of the input is over 16 MiB long\n"));
}

TEST(RpcObject, MembersAndTexts) {
  auto o = rpcObject::parse(R"( {"a" : 1.50, "B":{"x": [1, 2]}, "b":"<", "c\u0041":2, "Id":3, "ID":4} )");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->text("a"), "1.50");
  EXPECT_EQ(o->text("A"), "1.50");
  EXPECT_EQ(o->text("b"), R"("\u003c")");
  EXPECT_EQ(o->raw("B"), R"({"x": [1, 2]})");
  EXPECT_EQ(o->text("cA"), "2");
  EXPECT_EQ(o->text("id"), "4") << "with no exact match, the last that matches";
  EXPECT_EQ(o->text("missing"), "");
  EXPECT_FALSE(rpcObject::parse(std::string(600, '[') + std::string(600, ']')));
  EXPECT_FALSE(rpcObject::parse(std::string("{\"a\":\"\0\"}", 9)));
  EXPECT_TRUE(rpcObject::parse("null"));
}

}  // namespace
}  // namespace lumvane::cli
