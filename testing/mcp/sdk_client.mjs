// Drives `lumvane mcp` with the official TypeScript SDK's stdio client, as
// an assistant would: initialize, list the tools, and use a real shell pane
// of the daemon that LUMVANE_HOME (or LUMVANE_SOCKET) names.
//
//   node testing/mcp/sdk_client.mjs PATH/TO/lumvane
//
// Prints one line per check passed; exits 1 at the first that fails.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const bin = process.argv[2];
if (!bin) {
  console.error("usage: node sdk_client.mjs PATH/TO/lumvane");
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};
const step = (what) => console.log("ok " + what);

async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last.done) return last.value;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

const env = {};
for (const [k, v] of Object.entries(process.env)) if (typeof v === "string") env[k] = v;
const transport = new StdioClientTransport({ command: bin, args: ["mcp"], env, stderr: "inherit" });
const client = new Client({ name: "lumvane-sdk-test", version: "1.0.0" });

try {
  await client.connect(transport);
  const server = client.getServerVersion();
  assert.equal(server.name, "lumvane");
  assert.equal(server.title, "Lumvane");
  assert.match(server.version, /^\S+$/);
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  assert.match(client.getInstructions(), /send_text/);
  step("initialize");

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["list_streams", "read_agent", "wait_agent", "send_text", "new_stream", "new_tab", "settle_tab",
     "set_background", "search_history", "show_history"],
  );
  const sendText = tools.find((t) => t.name === "send_text");
  assert.deepEqual(sendText.inputSchema.required, ["pane", "text"]);
  assert.equal(sendText.annotations.destructiveHint, true);
  assert.equal(tools[0].annotations.readOnlyHint, true);
  step("tools/list");

  const before = await client.callTool({ name: "list_streams", arguments: {} });
  assert.equal(before.isError, false);
  assert.ok(Array.isArray(JSON.parse(text(before)).streams));
  step("list_streams");

  const made = await client.callTool({ name: "new_tab", arguments: { title: "sdk" } });
  assert.equal(made.isError, false, text(made));
  const pane = JSON.parse(text(made)).pane;
  assert.ok(Number.isInteger(pane) && pane > 0, text(made));
  const listed = JSON.parse(text(await client.callTool({ name: "list_streams", arguments: {} })));
  const panes = listed.streams.flatMap((s) => s.tabs.flatMap((t) => t.panes));
  assert.equal(panes.find((p) => p.id === pane)?.title, "sdk");
  step("new_tab");

  // The shell's prompt first, so that what is typed reaches a shell.
  await until("the prompt", async () => {
    const r = await client.callTool({ name: "read_agent", arguments: { pane, screen: true } });
    return { done: !r.isError && /[$#]\s*$/.test(text(r)), value: r };
  });
  const sent = await client.callTool({ name: "send_text", arguments: { pane, text: "echo sdk-$((6*7))" } });
  assert.equal(sent.isError, false, text(sent));
  assert.deepEqual(JSON.parse(text(sent)), { ok: true, pane });
  step("send_text");

  const screen = await until("the command's output", async () => {
    const r = await client.callTool({ name: "read_agent", arguments: { pane: String(pane) } });
    return { done: !r.isError && text(r).includes("\nsdk-42"), value: text(r) };
  });
  assert.match(screen, /echo sdk-\$\(\(6\*7\)\)/);
  step("read_agent");

  const noAgent = await client.callTool({ name: "wait_agent", arguments: { pane, timeout_seconds: 5 } });
  assert.equal(noAgent.isError, true);
  assert.match(text(noAgent), /^No agent in pane \d+/);
  const missing = await client.callTool({ name: "send_text", arguments: { pane } });
  assert.equal(missing.isError, true);
  assert.equal(text(missing), "Missing argument: text.");
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown tool no_such_tool/);
    return true;
  });
  await client.ping();
  step("failures");
  console.log("sdk client: all checks passed");
} catch (e) {
  console.error("sdk client:", e);
  process.exitCode = 1;
} finally {
  await client.close();
}
