// Oracle for the node diff test (node_diff_test.cpp): reads cases (one JSON object a line) from
// argv[2] and writes, for each, a JSON array of the texts JavaScript itself
// gives, to argv[3].
//
// Every output text goes through toWellFormed(): the value layer keeps
// strings as UTF-8, where a lone surrogate can only be U+FFFD.
"use strict";
const fs = require("fs");

const [, , inPath, outPath] = process.argv;
const wf = (s) => s.toWellFormed();

// Strings parsed from JSON hold UTF-8 in the value layer, so a lone surrogate
// escape is U+FFFD there from the start (JSON.stringify would write it as an
// escape); the oracle applies the same repair before stringifying.
function repair(v) {
  if (typeof v === "string") return wf(v);
  if (Array.isArray(v)) return v.map(repair);
  if (v && typeof v === "object") {
    const o = {};
    for (const k of Object.keys(v)) {
      Object.defineProperty(o, wf(k), { value: repair(v[k]), enumerable: true, writable: true, configurable: true });
    }
    return o;
  }
  return v;
}

function bitsToDouble(hex) {
  const b = new BigUint64Array([BigInt("0x" + hex)]);
  return new Float64Array(b.buffer)[0];
}

function firstLine(s, max) {
  const line = s.trim().split("\n")[0];
  return line.length > max ? line.slice(0, max - 1) + "\u2026" : line;
}

const out = [];
for (const line of fs.readFileSync(inPath, "utf8").split("\n")) {
  if (!line) continue;
  const c = JSON.parse(line);
  let r;
  switch (c.t) {
    case "num": {
      const x = bitsToDouble(c.bits);
      r = [String(x), x.toFixed(1), String(Math.round(x))];
      break;
    }
    case "json": {
      const v = repair(JSON.parse(c.text));
      r = [String(v), JSON.stringify(v, null, " "), JSON.stringify(v)];
      break;
    }
    case "str": {
      const s = c.s;
      const unit = s[c.i];
      r = [
        s.slice(c.a, c.b), s.slice(c.a), s.trim(), s.trimStart(), s.trimEnd(),
        String(s.length), unit === undefined ? "<undefined>" : unit, firstLine(s, c.max),
      ];
      break;
    }
    default:
      throw new Error("unknown case " + c.t);
  }
  out.push(JSON.stringify(r.map(wf)));
}
fs.writeFileSync(outPath, out.join("\n") + "\n");
