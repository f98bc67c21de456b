#!/usr/bin/env node
// An MCP server over stdio with scripted quirks, for the edge cases of the stdio backend.
//
//   node scripted-stdio.mjs quirks      odd but valid traffic around every answer (see below)
//   node scripted-stdio.mjs init-error  answers "initialize" with a JSON-RPC error

import readline from "node:readline";

const scenario = process.argv[2] ?? "quirks";
const out = (text) => process.stdout.write(text);
const line = (obj) => JSON.stringify(obj) + "\n";
let refusalSeen = false;

readline.createInterface({ input: process.stdin }).on("line", (text) => {
  if (text.trim().length === 0) return;
  const msg = JSON.parse(text);
  if (!("method" in msg)) {
    // our own request to the client came back refused
    if (msg.id === "srv-1" && msg.error?.code === -32601) refusalSeen = true;
    return;
  }
  if (msg.method === "initialize") {
    if (scenario === "init-error") {
      out(line({ jsonrpc: "2.0", id: msg.id, error: { code: -32000, message: "init refused" } }));
      return;
    }
    // A request and a notification of the server, an answer under the id as a string, then the
    // real answer split in two writes with blank lines around it.
    out(line({ jsonrpc: "2.0", id: "srv-1", method: "roots/list" }));
    out(line({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hi" } }));
    out(line({ jsonrpc: "2.0", id: String(msg.id), result: { wrong: true } }));
    const answer = line({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-03-26", capabilities: {} } });
    out("\n\r\n" + answer.slice(0, 20));
    setTimeout(() => out(answer.slice(20) + "\n"), 50);
    return;
  }
  if (msg.method === "tools/list") {
    // Two answers in one write: one for nobody, then ours. The tools tell whether the refusal came.
    const tools = refusalSeen ? [{ name: "Generate" }, { name: "respond" }] : [{ name: "a" }, { name: "b" }];
    out(line({ jsonrpc: "2.0", id: 9999, result: { tools: [] } }) + line({ jsonrpc: "2.0", id: msg.id, result: { tools } }));
    return;
  }
  if (msg.method === "tools/call") {
    const last = msg.params.arguments.messages.at(-1).content;
    if (last === "both") {
      out(line({ jsonrpc: "2.0", id: msg.id, result: { content: [] }, error: { code: -32001, message: "both" } }));
    } else if (last === "bad-result") {
      out(line({ jsonrpc: "2.0", id: msg.id, result: { content: [{ text: "no type" }] } }));
    } else {
      out(line({ jsonrpc: "2.0", id: msg.id, result: { content: [], isError: true } }));
    }
  }
});
