#!/usr/bin/env node
// A small MCP server for the backend tests, offering a chat tool.
//
//   node chat-server.mjs stdio [--tools=a,b] [--fail=<message>]
//   node chat-server.mjs http <port|0> [--json] [--tools=a,b] [--fail=<message>]
//
// Over HTTP it listens on 127.0.0.1 only and prints "LISTENING <port>" on stdout, then one line per
// event the tests look for: "SESSION-OPENED <id>", "SESSION-CLOSED <id>", "REQUEST <method> <session>".
//
// Tools (all offered unless --tools names a subset):
//   chat   answers "You said: <last user text>" in three content items (text, image, text);
//          the user texts "env:NAME" and "cwd" answer that variable or the working directory
//   hang   never answers
//   crash  ends the process without answering
// With --fail, every tool call is answered with a JSON-RPC error carrying that message.

import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from "@modelcontextprotocol/sdk/types.js";

const args = process.argv.slice(2);
const mode = args[0] ?? "stdio";
const option = (name) => args.find((a) => a.startsWith(`--${name}`));
const optionValue = (name) => {
  const found = option(name);
  return found === undefined ? undefined : found.slice(found.indexOf("=") + 1);
};
const toolsOption = optionValue("tools");
const offered = toolsOption !== undefined ? toolsOption.split(",").filter((t) => t.length > 0) : ["chat", "hang", "crash"];
const failure = optionValue("fail");

const messagesSchema = {
  type: "object",
  properties: {
    messages: {
      type: "array",
      items: {
        type: "object",
        properties: { role: { type: "string" }, content: { type: "string" } },
        required: ["role", "content"],
      },
    },
  },
  required: ["messages"],
};

// A pixel, so that the chat reply carries an item without text.
const pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

function chatReply(messages) {
  const users = (messages ?? []).filter((m) => m.role === "user");
  const last = users.length > 0 ? users[users.length - 1].content : "";
  if (last.startsWith("env:")) return [{ type: "text", text: process.env[last.slice(4)] ?? "<unset>" }];
  if (last === "cwd") return [{ type: "text", text: process.cwd() }];
  return [
    { type: "text", text: "You said: " },
    { type: "image", data: pixel, mimeType: "image/png" },
    { type: "text", text: last },
  ];
}

function makeServer() {
  const server = new Server({ name: "olvara-test-chat", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: offered.map((name) => ({ name, description: `${name} tool`, inputSchema: messagesSchema })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const name = request.params.name.toLowerCase();
    if (name === "hang") return new Promise(() => {});
    if (name === "crash") {
      setTimeout(() => process.exit(3), 10);
      return new Promise(() => {});
    }
    if (!offered.map((t) => t.toLowerCase()).includes(name)) {
      return { content: [{ type: "text", text: `Unknown tool ${request.params.name}` }], isError: true };
    }
    if (failure !== undefined) throw new McpError(ErrorCode.InternalError, failure);
    return { content: chatReply(request.params.arguments?.messages) };
  });
  return server;
}

if (mode === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else if (mode === "http") {
  const port = Number(args[1] ?? 0);
  const json = Boolean(option("json"));
  const transports = new Map();

  const readBody = (req) =>
    new Promise((resolve) => {
      const parts = [];
      req.on("data", (c) => parts.push(c));
      req.on("end", () => {
        const text = Buffer.concat(parts).toString("utf8");
        try {
          resolve(text.length > 0 ? JSON.parse(text) : undefined);
        } catch {
          resolve(undefined);
        }
      });
    });

  const httpServer = http.createServer(async (req, res) => {
    const sessionId = req.headers["mcp-session-id"];
    const body = req.method === "POST" ? await readBody(req) : undefined;
    const method = body && !Array.isArray(body) ? body.method ?? "response" : "-";
    console.log(`REQUEST ${req.method} ${method} ${sessionId ?? "-"} ${req.headers["authorization"] ?? "-"}`);
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport && req.method === "POST" && body?.method === "initialize") {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (id) => {
          transports.set(id, transport);
          console.log(`SESSION-OPENED ${id}`);
        },
        onsessionclosed: (id) => {
          transports.delete(id);
          console.log(`SESSION-CLOSED ${id}`);
        },
      });
      await makeServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(sessionId ? 404 : 400, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32000, message: "No session" } }));
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(port, "127.0.0.1", () => {
    console.log(`LISTENING ${httpServer.address().port}`);
  });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
