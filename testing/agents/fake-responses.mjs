// A stateless stand-in for the model server Codex talks to (the Responses
// API), on 127.0.0.1 only.
//
//   node fake-responses.mjs [PORT]
//
// Prints {"port": N} once it listens (PORT 0 or none: any free port), then
// one JSON line per request: {"method", "path", "prompt"} with the first 200
// characters of the request's last user message. Every POST to
// /v1/responses is answered as a finished streamed response with one
// assistant message, "fake reply: " and the prompt's first line. A prompt holding the word
// "websearch" is answered with a web search item and a message after it.
// Anything else is a 404. It ends when its standard input does.
import http from "node:http";

let serial = 0;

// The text of the last message with role "user" in the request's input.
function lastPrompt(body) {
  const input = Array.isArray(body?.input) ? body.input : [];
  for (let i = input.length - 1; i >= 0; i--) {
    const m = input[i];
    if (m?.role !== "user" || !Array.isArray(m.content)) continue;
    const text = m.content.filter((c) => typeof c?.text === "string").map((c) => c.text).join("\n");
    if (text) return text;
  }
  return "";
}

function send(res, name, data) {
  res.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
}

function answer(res, prompt, model) {
  const n = ++serial;
  const id = `resp_fake_${n}`;
  const output = [];
  if (/\bwebsearch\b/.test(prompt)) {
    output.push({
      type: "web_search_call",
      id: `ws_fake_${n}`,
      status: "completed",
      action: { type: "search", query: "lumvane fake search" },
    });
  }
  const first = prompt.split("\n")[0];
  output.push({
    type: "message",
    role: "assistant",
    id: `msg_fake_${n}`,
    status: "completed",
    content: [{ type: "output_text", text: `fake reply: ${first}`, annotations: [] }],
  });
  const base = { id, object: "response", created_at: Math.floor(Date.now() / 1000), model };
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  send(res, "response.created", { response: { ...base, status: "in_progress", output: [] } });
  for (const item of output) send(res, "response.output_item.done", { output_index: output.indexOf(item), item });
  send(res, "response.completed", {
    response: {
      ...base,
      status: "completed",
      output,
      usage: {
        input_tokens: 1200,
        input_tokens_details: { cached_tokens: 0 },
        output_tokens: 20,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: 1220,
      },
    },
  });
  res.end();
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {}
    const prompt = lastPrompt(body);
    console.log(JSON.stringify({ method: req.method, path: req.url, prompt: prompt.slice(0, 200) }));
    if (req.method !== "POST" || !req.url.startsWith("/v1/responses")) {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":{"message":"not here"}}');
      return;
    }
    answer(res, prompt, body?.model ?? "gpt-5.1-codex");
  });
});
server.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
// The test that started it goes away: so does the server.
process.stdin.on("end", () => process.exit(0)).resume();
