// Loads the oh-my-pi extension as oh-my-pi would, with a small double of the
// extension API, and fires events at it.
//
//   node omp-double.mjs EXTENSION.ts LOADS [EVENT[:sub]]...
//
// The TypeScript source is transpiled by the compiler (a syntax error fails
// the run), then imported LOADS times as separate modules, each given its own
// API double. Each EVENT goes to every handler registered for it, with a
// context of the main agent, or of a sub-agent for EVENT:sub. Prints
// {"handlers": N} with the number of handlers registered; the process ends
// once the extension's connections are done, as oh-my-pi's would.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import url from "node:url";
import ts from "typescript";

const [source, loads = "1", ...events] = process.argv.slice(2);
const out = ts.transpileModule(fs.readFileSync(source, "utf8"), {
  fileName: path.basename(source),
  reportDiagnostics: true,
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
});
if (out.diagnostics?.length) {
  for (const d of out.diagnostics) console.error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  process.exit(3);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "omp-double-"));
const file = path.join(dir, "lumvane.mjs");
fs.writeFileSync(file, out.outputText);

const handlers = [];
for (let i = 0; i < Number(loads); i++) {
  const mod = await import(url.pathToFileURL(file).href + "?load=" + i);
  mod.default({ on: (name, fn) => handlers.push({ name, fn }) });
}
fs.rmSync(dir, { recursive: true, force: true });

const session = {
  getSessionFile: () => "/tmp/omp-double/session.jsonl",
  getSessionId: () => "omp-double-session",
};
for (const spec of events) {
  const [name, who] = spec.split(":");
  const ctx = { cwd: process.cwd(), sessionManager: session, ...(who === "sub" ? { agent: { kind: "sub" } } : {}) };
  for (const h of handlers) if (h.name === name) await h.fn({ type: name }, ctx);
}
console.log(JSON.stringify({ handlers: handlers.length }));
