#!/usr/bin/env node
// Drives the inbound endpoint as a desktop agent would, with the MCP SDK's own client over
// Streamable HTTP, and prints one line per result for the test to read.
//
//   node mcp-sdk-client.mjs <sdk-dist-esm-dir> <url> <api-key>

import { pathToFileURL } from "node:url";

const [sdkDir, url, key] = process.argv.slice(2);
const { Client } = await import(pathToFileURL(`${sdkDir}/client/index.js`).href);
const { StreamableHTTPClientTransport } = await import(pathToFileURL(`${sdkDir}/client/streamableHttp.js`).href);

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${key}` } },
});
const client = new Client({ name: "sdk-agent", version: "4.5.6" });
try {
  await client.connect(transport);
  console.log(`SERVER ${client.getServerVersion().name} ${client.getServerVersion().version}`);
  console.log(`SESSION ${transport.sessionId}`);
  const { tools } = await client.listTools();
  console.log(`TOOLS ${tools.map((t) => t.name).join(",")}`);
  const result = await client.callTool({ name: "olvara.echo", arguments: { text: "hello" } });
  console.log(`CALL ${result.isError ? "error" : "ok"} ${result.content.map((c) => c.text).join("|")}`);
  await transport.terminateSession();
  console.log("TERMINATED");
  await client.close();
} catch (error) {
  console.log(`FAILED ${error}`);
  process.exitCode = 1;
}
