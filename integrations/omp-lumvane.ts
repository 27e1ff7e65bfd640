// Lumvane's extension for oh-my-pi: tells the Lumvane pane that oh-my-pi runs
// in when the main agent's session starts, switches or ends, and when a turn
// ends, so that Lumvane can follow the session as a chat. Outside Lumvane it
// does nothing, and it never waits for Lumvane.
import * as net from "node:net";

interface Context {
  cwd?: string;
  agent?: { kind?: string };
  sessionManager?: {
    getSessionFile?: () => string | undefined;
    getSessionId?: () => string | undefined;
  };
}

interface ExtensionAPI {
  on(event: string, handler: (event: unknown, ctx: Context) => unknown): void;
}

// The Mac app loads this file into its terminals too, so one process may
// load it twice: only the first load registers anything.
const LOADED = Symbol.for("lumvane.omp-extension");

function paneNumber(text: string | undefined): number | undefined {
  if (text === undefined || !/^[+-]?[0-9]+$/.test(text)) return undefined;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : undefined;
}

// One agent-event line on the daemon's socket; the connection goes on an
// error, after five seconds, or at the first byte of an answer.
function send(socket: string, pane: number, event: string, fields: Record<string, unknown>): void {
  try {
    const line = JSON.stringify({ v: 1, agent: "omp", event, pane, payload: { ...fields, integration: 1 } });
    const conn = net.createConnection(socket);
    const drop = () => conn.destroy();
    const timer = setTimeout(drop, 5000);
    timer.unref();
    conn.on("error", drop);
    conn.on("data", drop);
    conn.on("close", () => clearTimeout(timer));
    conn.end(line + "\n");
  } catch {
    // Lumvane being away must never trouble oh-my-pi.
  }
}

function isMain(ctx: Context | undefined): boolean {
  return !ctx?.agent || ctx.agent.kind === "main";
}

export default function lumvane(pi: ExtensionAPI): void {
  const global = globalThis as Record<symbol, unknown>;
  if (global[LOADED]) return;
  global[LOADED] = true;

  const socket = process.env.LUMVANE_SOCKET;
  const pane = paneNumber(process.env.LUMVANE_PANE_ID);
  if (!socket || pane === undefined) return;

  const mainOnly = (event: string, fields: (ctx: Context) => Record<string, unknown>) =>
    (_event: unknown, ctx: Context) => {
      if (!isMain(ctx)) return;
      let payload: Record<string, unknown> = {};
      try {
        payload = fields(ctx);
      } catch {
        // A context without what we read still reports the event.
      }
      send(socket, pane, event, payload);
    };

  const started = mainOnly("SessionStart", (ctx) => ({
    session_id: ctx.sessionManager?.getSessionId?.(),
    transcript_path: ctx.sessionManager?.getSessionFile?.(),
    cwd: ctx.cwd,
  }));
  pi.on("session_start", started);
  pi.on("session_switch", started);
  pi.on("session_branch", started);
  pi.on("session_shutdown", mainOnly("SessionEnd", () => ({})));
  pi.on("agent_end", mainOnly("Stop", () => ({})));
}
